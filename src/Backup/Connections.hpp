// The connection layer of the console's server: accepts the connections of the listening sockets,
// lets those that have nothing to be done wait in a poller without a thread, and hands each one
// that can go on to a pooled thread, which serves it (through the protocol's function) until it
// has to wait again.
//
// Threads: a connection being served has a thread of its own, whatever its request waits for (the
// disk, a reader that takes its time, a signal of the program). When no thread of a group has been
// free for a while, a connection that is ready gets a thread beyond the usual number, so that no
// accepted connection is left without one. A thread holds no descriptor by itself (the usual
// number of them keep a lookup socket each, counted apart), and a connection has one thread at
// most: the connections held bound the threads.
//
// Descriptors: what a request opens (a file, a folder being listed, the account lookup's socket)
// comes from its group's reserve, which the connections' cap leaves free; a request waits for a
// place there rather than fail, and holds none while it waits for anything else.
//
// Room: the connections held at once are capped below the open-file limit. At the cap, waiting
// connections are given up in this order: those of other accounts (or of no known account), then
// those not looked up yet, then the owner's; among them, those that have waited longest first,
// provided they have waited a while. Once a group is half full, a connection is looked up as soon
// as it is accepted. A connection whose request has come, or that has just begun (accepted, or
// answered, a moment ago), is kept, unless it is of another account or its group is over its cap
// (connections that came to hold a file as well); new connections wait in the system's listen
// queue until room is made.
#pragma once

#include "Backup/Platform.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Backup::Connections {

using Clock = std::chrono::steady_clock;

// The inactivity time-out of a connection.
inline constexpr int kTimeoutMs = 30'000;
inline constexpr std::chrono::milliseconds kTimeout{kTimeoutMs};
// The whole head of a request, from the moment the connection waits for it: the inactivity
// time-out for its first byte and as much again for the rest.
inline constexpr std::chrono::seconds kHeadTimeout{2 * kTimeoutMs / 1000};
// At the cap, a connection of the owner that has waited less than this since it was accepted (or
// last answered, or last took a byte of an answer) is not given up for a new one: its request may
// be on its way.
inline constexpr std::chrono::seconds kFreshness{2};

// Reports a failure of the server (its own, or a request handler's) on standard error.
void reportFailure(std::string_view what);

// What the protocol keeps of a connection between two of its waits.
struct ProtocolState {
    virtual ~ProtocolState() = default;
};

// Whose program is at the other end of a connection, in the order in which their connections make
// room: another account's (or one of no known account), not looked up yet, the owner's.
enum class Peer : std::uint8_t { Other, NotChecked, Owner };

// One connection. The object stays with its slot of the group's table and is used again by the
// slot's next connection; who may touch it is told by `state`.
struct Connection {
    // The number of the slot's connection (of its latest wait) and where that connection is, in
    // one word: number << 8 | phase. A thread owns the connection while it is Busy (or Parking,
    // until the poller has it); Waiting, it is the poller's, and a thread takes it by changing the
    // word.
    enum Phase : std::uint64_t { Free = 0, Busy = 1, Parking = 2, Waiting = 3 };
    std::atomic<std::uint64_t> state{Free};
    static std::uint64_t word(std::uint32_t generation, Phase phase) {
        return std::uint64_t{generation} << 8 | phase;
    }

    Socket socket;
    std::uint32_t slot = 0, generation = 0;
    bool known = false;  // the poller has seen it
    // Whose program is at the other end: looked up once, by the layer when its group is short of
    // room, or else by the protocol when the connection first speaks. One word, since the layer
    // reads it on connections that it has seen waiting while their thread may be setting it.
    std::atomic<Peer> peer{Peer::NotChecked};
    // Bytes received and not read yet while the connection waits (a part of a request head).
    std::string pending;
    // The whole next request head must have come by then.
    Clock::time_point headDeadline;

    // The rest of a file answer, sent as the reader takes it: what is left of its head, then of
    // the file.
    struct Tail {
        File file;
        std::uint64_t offset = 0, count = 0;
        Clock::time_point lastProgress;
        std::string head;
    };
    std::optional<Tail> tail;
    // The protocol's own state (a request head read in part, a request whose answer is pending).
    std::unique_ptr<ProtocolState> protocol;

    // While it waits: idle since when, and until when (steady clock ticks).
    std::atomic<Clock::rep> waitingSince{0}, deadline{0};
    std::size_t counted = 0;  // descriptors counted against the cap

    // Ready for the slot's next connection.
    void clear();
};

// Takes a connection that its poller reported ready for the wait numbered `generation`: ready
// while it waits, or even before its thread has handed it over (Parking). The word may move from
// Parking to Waiting meanwhile: that is still the same wait, taken all the same. False when that
// wait is over (the connection was ended since: time-out, room for a new one).
bool claimReady(std::atomic<std::uint64_t>& state, std::uint32_t generation);

// What a connection does once its thread is done with it.
enum class Next { Receive, Send, Close };

// Serves one connection until it has to wait (or ends). Throwing ends the connection.
using Serve = std::function<Next(Connection&)>;

// Whose program is at the other end of a connection, as far as the layer knows.
inline Peer peerOf(const Connection& c) { return c.peer.load(std::memory_order_acquire); }

// Looks up whose program is at the other end of a connection that the caller owns, unless it is
// known. A lookup that cannot be made for want of a descriptor (or of memory) tells nothing: it is
// made again every 10 ms until `until`, after which the connection stays NotChecked. True when
// known.
bool lookUpPeer(Connection& c, Clock::time_point until);

// The order in which waiting connections are given up at the cap (see the top of this file): the
// rank of a connection idle since `since`, the first to go first; nothing when it is kept.
struct EvictionRank {
    Peer peer;
    Clock::rep since;
    friend auto operator<=>(const EvictionRank&, const EvictionRank&) = default;
};
// `overCap`: the connections hold more descriptors than the cap allows (some came to hold a file
// as well), and fresh ones may go too.
std::optional<EvictionRank> evictionRank(Peer peer, bool requestWaiting, Clock::rep since, Clock::time_point now,
                                         bool overCap);

// The listening sockets' connections and the threads that serve them.
class Layer : public std::enable_shared_from_this<Layer> {
public:
    // The layer keeps the listening sockets as long as any of its threads runs.
    Layer(std::vector<std::shared_ptr<const Socket>> listeners, Serve serve);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;
    // Starts the groups, then gives memory back after each burst until stop. Throws the failure
    // of a listening socket.
    void run();
    // Within a second the threads end and close the connections, those being served once their
    // answer has gone out.
    void stop();

private:
    struct Group;
    void startGroup(std::size_t group);
    void acceptLoop(std::size_t group);
    bool startWorker(std::size_t group, Connection* first = nullptr);
    void workerLoop(std::size_t group, bool keeps);
    void share(Group& g);
    void leave(Group& g);
    void take(Group& g, std::uint64_t key);
    void serve(Group& g, Connection* c);
    bool acceptFrom(Group& g, std::size_t index);
    void keepTime(Group& g, Clock::time_point now);
    void attend(std::size_t group, Clock::time_point now);

    std::size_t cap(const Group& g) const;
    bool atCap(const Group& g) const;
    Connection* open(Group& g, Socket socket, Clock::time_point now);
    void park(Group& g, Connection* c, Readiness readiness);
    static bool claim(Connection* c, std::uint64_t seen);
    void end(Group& g, Connection* c);
    bool makeRoom(Group& g);
    void watchListeners(Group& g);
    void unwatchListeners(Group& g);

    std::vector<std::shared_ptr<const Socket>> listenerSockets_;
    std::vector<const Socket*> listeners_;  // the same
    Serve serve_;
    std::size_t limit_ = 0;         // of open descriptors
    std::size_t workersPerGroup_;   // set before the first serving thread starts
    bool decided_ = false, tablesOfTheirOwn_ = false;  // by the first group's accepting thread
    std::vector<std::unique_ptr<Group>> groups_;
    std::mutex mutex_;
    std::condition_variable stopping_;
    std::exception_ptr failure_;  // of a listening socket
    std::atomic<bool> stopped_{false};
    std::atomic<bool> trimWanted_{false};
};

}  // namespace Backup::Connections
