#include "Backup/Connections.hpp"

#include "Backup/Console.hpp"

#include <algorithm>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>

namespace Backup::Connections {

// ---------------------------------------------------------------------------------------------
// How the layer works
//
// A connection that has nothing to be done for it waits in a poller without a thread: an idle
// kept-alive connection, one that has not spoken yet or sends its request head slowly, one whose
// reader is not taking a file answer. The moment one of them can go on, a pooled thread takes it
// and serves it until it has to wait again; a request is served on one thread from its head to
// its answer.
//
// The connections are shared out among a few groups. Each group is a server of its own on the
// common listening sockets, with a descriptor table of its own (where the system has one), so
// that the descriptors that its requests open and close (a file, folder listings, connections)
// do not wait for the other groups' in one table. A group has an accepting thread, which waits
// for the listeners in a poller of its own (of the accepting threads that wait, one is woken per
// connection), hands each connection it accepts to the group's poller and keeps the group's time
// (time-outs, and threads for the connections when every serving thread is held up); and serving
// threads, which wait in the group's poller: the one that a ready connection wakes serves it, and
// starts another thread of the group when it leaves none waiting. A thread takes a connection by
// changing its state word, so serving takes no lock. A group's descriptors mean nothing outside
// it: its connections are accepted, served, timed out and closed by its threads alone, and the
// last of them closes what is left at the end.
//
// A group's table is shared out once: its own descriptors (the standard streams, the listeners,
// its pollers, the lookup sockets that its accepting thread and its usual threads keep), the
// places of its reserve for what requests open, and the rest for its connections. The serving
// threads draw on the reserve through the platform layer's openings; a file that outlives its
// request, the rest of an answer sent as the reader takes it, leaves the reserve and is counted
// with its connection.

namespace {

// The stack of a serving thread: requests need a few tens of KiB.
constexpr std::size_t kWorkerStack = 1024 * 1024;
// A serving thread without work for this long ends, as long as another one of its group is free.
constexpr std::chrono::seconds kWorkerIdle{15};
// How often the threads of a group look at the time (time-outs, the end).
constexpr int kTickMs = 1000;
// When no serving thread of a group has come back to its poller for this long, every one of them
// is held up (a request that waits for the disk, a reader or the program): a connection that is
// ready meanwhile gets a thread of its own beyond the usual number.
constexpr std::chrono::milliseconds kHeldUp{200};
// How often the accepting thread looks while its group's threads are all busy or its listeners
// are not watched.
constexpr std::chrono::milliseconds kAttendEvery{50};
// Connections accepted at once by the thread that finds them waiting.
constexpr int kAcceptBatch = 64;
// Connections held at once by a group, however many descriptors the system allows.
constexpr std::size_t kMaxConnections = 16'384;
// Connections that a group holds however few descriptors the system allows.
constexpr std::size_t kFewestConnections = 32;

// Serving threads of the usual number: twice the processors, for requests that wait on the disk.
std::size_t usualWorkers() { return std::clamp<std::size_t>(2 * processorCount(), 8, 64); }

// Groups of threads: one for every eight threads at most, so that threads do not queue for one
// poller or one descriptor table.
std::size_t groupCount() { return std::clamp<std::size_t>(usualWorkers() / 8, 1, 8); }

// Descriptors of a group's table that are neither its connections' nor its requests': the
// standard streams, the listeners, its pollers, its accepting thread's lookup socket, and room to
// spare (a request's rare second descriptor among them).
constexpr std::size_t kOwnDescriptors = 32;
// Places of a group's reserve for what its requests open (a file, a folder listing, the sitemap,
// the account lookup's socket), one descriptor each: a third of the table beyond its own
// descriptors and those kept by its `keepers` threads, within these bounds. When the disk is slow,
// the places set the pace; the connections keep the rest.
constexpr std::size_t kFewestPlaces = 8, kMostPlaces = 128;

// How a table of `limit` descriptors is shared out: the reserve's places for the requests, and
// the descriptors left to the connections (the cap).
struct Shares {
    std::size_t places, cap;
};
Shares sharesFor(std::size_t limit, std::size_t keepers) {
    const std::size_t beyond = limit > kOwnDescriptors + keepers ? limit - kOwnDescriptors - keepers : 0;
    const std::size_t places = std::clamp<std::size_t>(beyond / 3, kFewestPlaces, kMostPlaces);
    const std::size_t reserved = kOwnDescriptors + keepers + places;
    return {places, limit > reserved + kFewestConnections ? limit - reserved : kFewestConnections};
}

std::uint64_t keyOf(const Connection& c) { return std::uint64_t{c.slot} << 32 | c.generation; }

}  // namespace

void reportFailure(std::string_view what) {
    writeErrLine(std::string("Erreur du serveur web : ") + std::string(what));
}

void Connection::clear() {
    socket.reset();
    known = false;
    peer.store(Peer::NotChecked, std::memory_order_relaxed);
    std::string().swap(pending);
    tail.reset();
    protocol.reset();
    counted = 0;
}

bool claimReady(std::atomic<std::uint64_t>& state, std::uint32_t generation) {
    std::uint64_t seen = state.load(std::memory_order_acquire);
    for (;;) {
        const auto phase = seen & 0xFF;
        if ((seen >> 8) != generation || (phase != Connection::Waiting && phase != Connection::Parking)) return false;
        if (state.compare_exchange_weak(seen, Connection::word(generation, Connection::Busy), std::memory_order_acq_rel))
            return true;
    }
}

std::optional<EvictionRank> evictionRank(Peer peer, bool requestWaiting, Clock::rep since, Clock::time_point now,
                                         bool overCap) {
    if (peer != Peer::Other &&
        (requestWaiting || (!overCap && now - Clock::time_point(Clock::duration(since)) < kFreshness)))
        return std::nullopt;
    return EvictionRank{peer, since};
}

// ---------------------------------------------------------------------------------------------
// Groups

struct Layer::Group {
    // Made by the group's accepting thread, in the group's table.
    std::unique_ptr<Poller> listening;  // the listeners
    std::unique_ptr<Poller> poller;     // the connections
    std::size_t maxConnections = 0;
    std::size_t cap = 0;  // descriptors of the connections
    // What the group's requests open comes from here.
    std::unique_ptr<DescriptorReserve> reserve;

    // The table of connections: a slot's object, once made, stays until the end.
    std::unique_ptr<std::atomic<Connection*>[]> slots;
    std::atomic<std::size_t> madeSlots{0};
    std::mutex slotsMutex;  // the free slots
    std::vector<std::uint32_t> freeSlots;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> held{0};  // descriptors of the connections
    std::atomic<std::size_t> peakHeld{0};

    std::mutex mutex;  // making room, the threads
    bool paused = false;  // listeners not watched: the cap is reached, or no descriptor left (the
                          // accepting thread's)
    std::size_t threads = 0;  // accepting and serving
    std::size_t keepers = 0;  // serving threads that keep a lookup socket of their own
    std::atomic<std::size_t> workers{0};  // serving (changed under `mutex`)
    std::atomic<std::size_t> waiting{0};  // serving threads in the poller
    std::atomic<std::size_t> busy{0};     // serving threads with a connection
    // When a serving thread last went to wait in the poller (steady clock ticks).
    std::atomic<Clock::rep> lastWait{0};

    ~Group() {
        for (std::size_t i = 0; i < madeSlots; ++i) delete slots[i].load();
    }
};

std::size_t Layer::cap(const Group& g) const { return g.cap; }

bool Layer::atCap(const Group& g) const { return g.held >= cap(g) || g.connections >= g.maxConnections; }

Layer::Layer(std::vector<std::shared_ptr<const Socket>> listeners, Serve serve)
    : listenerSockets_(std::move(listeners)), serve_(std::move(serve)) {
    for (const auto& l : listenerSockets_) listeners_.push_back(l.get());
    const std::size_t groups = groupCount();
    workersPerGroup_ = std::max<std::size_t>(2, usualWorkers() / groups);
    // Each group has a descriptor table of its own, with the process's limit.
    limit_ = raiseOpenFileLimit();
    for (std::size_t i = 0; i < groups; ++i) {
        auto g = std::make_unique<Group>();
        share(*g);
        g->slots = std::make_unique<std::atomic<Connection*>[]>(g->maxConnections);
        for (std::size_t s = 0; s < g->maxConnections; ++s) g->slots[s].store(nullptr, std::memory_order_relaxed);
        groups_.push_back(std::move(g));
    }
}

Layer::~Layer() = default;

// Shares the group's table out (before its serving threads start): at most as many connections as
// the slots made for them.
void Layer::share(Group& g) {
    const Shares shares = sharesFor(limit_, workersPerGroup_);
    g.cap = shares.cap;
    g.maxConnections = g.slots ? std::min(g.maxConnections, std::min(shares.cap, kMaxConnections))
                               : std::min(shares.cap, kMaxConnections);
    g.reserve = std::make_unique<DescriptorReserve>(shares.places);
}

bool lookUpPeer(Connection& c, Clock::time_point until) {
    for (;;) {
        if (peerOf(c) != Peer::NotChecked) return true;
        const PeerUser user = peerUser(c.socket);
        if (user != PeerUser::Undecided) {
            c.peer.store(user == PeerUser::Same ? Peer::Owner : Peer::Other, std::memory_order_release);
            return true;
        }
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---------------------------------------------------------------------------------------------
// A connection's life in its group: made for an accepted socket; handed to the poller by its
// owner; ended by its owner, or by a thread of the group that has taken it from the poller.

Connection* Layer::open(Group& g, Socket socket, Clock::time_point now) {
    Connection* c;
    {
        std::lock_guard lock(g.slotsMutex);
        if (!g.freeSlots.empty()) {
            c = g.slots[g.freeSlots.back()].load(std::memory_order_relaxed);
            g.freeSlots.pop_back();
        } else {
            const std::size_t slot = g.madeSlots.load(std::memory_order_relaxed);
            c = new Connection;
            c->slot = static_cast<std::uint32_t>(slot);
            g.slots[slot].store(c, std::memory_order_release);
            g.madeSlots.store(slot + 1, std::memory_order_release);
        }
    }
    c->socket = std::move(socket);
    // Short of room, whose program is at the other end is looked up at once, so that the
    // connections of other accounts, which are only ever refused, make room first, even those
    // that never speak. (Otherwise the thread that serves its first request looks.)
    if (g.held * 2 >= cap(g)) lookUpPeer(*c, now);
    c->headDeadline = now + kHeadTimeout;
    c->counted = 1;
    ++c->generation;
    c->state.store(Connection::word(c->generation, Connection::Busy), std::memory_order_release);
    ++g.connections;
    const std::size_t held = ++g.held;
    for (std::size_t peak = g.peakHeld; held > peak && !g.peakHeld.compare_exchange_weak(peak, held);) {
    }
    return c;
}

void Layer::park(Group& g, Connection* c, Readiness readiness) {
    const auto now = Clock::now();
    const auto deadline = readiness == Readiness::Receive ? std::min(now + kTimeout, c->headDeadline)
                                                          : c->tail->lastProgress + kTimeout;
    // Idle since: the end of its last answer (or its accept), or the last byte its reader took.
    const auto idleSince = readiness == Readiness::Receive ? c->headDeadline - kHeadTimeout : c->tail->lastProgress;
    c->waitingSince.store(idleSince.time_since_epoch().count(), std::memory_order_relaxed);
    c->deadline.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
    // A connection that waits to send a file holds the file too: it counts twice, and makes
    // room for itself if it must.
    const std::size_t descriptors = c->tail ? 2 : 1;
    if (descriptors != c->counted) {
        if (descriptors > c->counted) g.held += descriptors - c->counted;
        else g.held -= c->counted - descriptors;
        c->counted = descriptors;
        if (g.held > cap(g)) {
            std::lock_guard lock(g.mutex);
            makeRoom(g);
        }
    }
    const bool first = !c->known;
    c->known = true;
    // Each wait has a number of its own, so that nothing meant for an earlier one takes this one.
    ++c->generation;
    const std::uint64_t key = keyOf(*c);
    const std::uint64_t parking = Connection::word(c->generation, Connection::Parking);
    c->state.store(parking, std::memory_order_release);
    try {
        g.poller->arm(c->socket, readiness, key, first);
    } catch (const std::system_error&) {
        // Not armed: no other thread can have taken it.
        c->state.store(Connection::word(c->generation, Connection::Busy), std::memory_order_release);
        throw;
    }
    // From here the connection may be another thread's at any moment (its socket ready at once):
    // it is not touched any more.
    std::uint64_t expected = parking;
    c->state.compare_exchange_strong(expected, (parking & ~std::uint64_t{0xFF}) | Connection::Waiting,
                                     std::memory_order_acq_rel);
}

// Takes from the poller a connection seen waiting in state `seen`: false when it has moved since
// (each wait has a number of its own).
bool Layer::claim(Connection* c, std::uint64_t seen) {
    return (seen & 0xFF) == Connection::Waiting &&
           c->state.compare_exchange_strong(seen, (seen & ~std::uint64_t{0xFF}) | Connection::Busy,
                                            std::memory_order_acq_rel);
}

// Ends a connection that the caller owns; its slot is free again.
void Layer::end(Group& g, Connection* c) {
    g.poller->forget(c->socket);
    const std::size_t counted = c->counted;
    c->clear();
    c->state.store(Connection::word(c->generation, Connection::Free), std::memory_order_release);
    {
        std::lock_guard lock(g.slotsMutex);
        g.freeSlots.push_back(c->slot);
    }
    --g.connections;
    g.held -= counted;
}

// Ends waiting connections (a thirty-second part of those that wait, one at least) in the order
// of evictionRank; false when none can be given up now. One of the owner's whose request turns
// out to be there goes back to the poller instead. Beyond the cap (connections that came to hold
// a file as well), even the owner's fresh ones may go: the descriptors are needed now.
bool Layer::makeRoom(Group& g) {
    struct Seen {
        EvictionRank rank;
        Connection* c;
        std::uint64_t state;
    };
    const auto now = Clock::now();
    const bool over = g.held > cap(g);
    std::vector<Seen> candidates;
    std::size_t waiting = 0;
    const std::size_t made = g.madeSlots.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) {
        Connection* c = g.slots[i].load(std::memory_order_acquire);
        const std::uint64_t state = c->state.load(std::memory_order_acquire);
        if ((state & 0xFF) != Connection::Waiting) continue;
        ++waiting;
        // Read while it waits: the poller's owner does not change these, and a connection taken
        // meanwhile is passed over below.
        if (const auto rank = evictionRank(peerOf(*c), false, c->waitingSince.load(std::memory_order_relaxed), now, over))
            candidates.push_back({*rank, c, state});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Seen& a, const Seen& b) { return a.rank < b.rank; });
    const std::size_t count = std::max<std::size_t>(1, waiting / 32);
    std::size_t ended = 0;
    for (const Seen& seen : candidates) {
        if (ended == count) break;
        if (!claim(seen.c, seen.state)) continue;  // taken meanwhile by a thread
        if (seen.rank.peer != Peer::Other && waitReady(seen.c->socket, Readiness::Receive, 0)) {
            // Its request (or the reader's next one) is there: it has work, and keeps its place.
            try {
                park(g, seen.c, seen.c->tail ? Readiness::Send : Readiness::Receive);
                continue;
            } catch (const std::system_error&) {
            }
        }
        end(g, seen.c);
        ++ended;
    }
    return ended > 0;
}

void Layer::watchListeners(Group& g) {
    try {
        for (std::size_t i = 0; i < listeners_.size(); ++i) g.listening->watch(*listeners_[i], i);
        g.paused = false;
    } catch (const std::system_error&) {
        // Tried again shortly.
        unwatchListeners(g);
    }
}

void Layer::unwatchListeners(Group& g) {
    for (const Socket* l : listeners_) g.listening->unwatch(*l);
    g.paused = true;
}

// ---------------------------------------------------------------------------------------------
// Threads

void Layer::startGroup(std::size_t group) {
    Group& g = *groups_[group];
    {
        std::lock_guard lock(g.mutex);
        ++g.threads;
    }
    try {
        startThread([self = shared_from_this(), group] { self->acceptLoop(group); }, kWorkerStack);
    } catch (const std::system_error& e) {
        reportFailure(e.what());
        std::lock_guard lock(g.mutex);
        --g.threads;
    }
}

// The group's accepting thread.
void Layer::acceptLoop(std::size_t group) {
    Group& g = *groups_[group];
    try {
        const bool own = useOwnDescriptorTable(listeners_);
        if (group == 0) {
            // Where a thread cannot have a table of its own, groups would only divide the one
            // table: the first group takes every thread and the whole table, the others start
            // not.
            std::lock_guard lock(mutex_);
            if (!own) {
                workersPerGroup_ = usualWorkers();
                share(g);
            }
            tablesOfTheirOwn_ = own;
            decided_ = true;
            stopping_.notify_all();
        }
        g.listening = std::make_unique<Poller>();
        g.poller = std::make_unique<Poller>();
        watchListeners(g);
    } catch (const std::system_error& e) {
        reportFailure(e.what());
        return leave(g);
    }
    g.lastWait.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    startWorker(group);
    auto nextTick = Clock::now() + std::chrono::milliseconds(kTickMs);
    while (!stopped_) {
        // Every second; more often while the listeners are not watched, or while every serving
        // thread is busy.
        auto wakeAt = nextTick;
        if (g.paused || g.waiting == 0) wakeAt = std::min(wakeAt, Clock::now() + kAttendEvery);
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - Clock::now()).count();
        std::optional<std::uint64_t> ready;
        try {
            ready = g.listening->wait(static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait, 0)));
        } catch (const std::system_error&) {
        }
        if (stopped_) break;
        if (ready && !acceptFrom(g, static_cast<std::size_t>(*ready)) && !g.paused) unwatchListeners(g);
        const auto now = Clock::now();
        if (g.paused) {
            // Descriptors ran out a moment ago, connections ended, or waiting ones can now be
            // given up: watch the listeners again.
            std::lock_guard lock(g.mutex);
            if (atCap(g)) makeRoom(g);
            if (!atCap(g)) watchListeners(g);
        }
        attend(group, now);
        if (now >= nextTick) {
            nextTick = now + std::chrono::milliseconds(kTickMs);
            keepTime(g, now);
        }
    }
    leave(g);
}

// When every serving thread of the group is held up, a connection that is ready gets a thread of
// its own, beyond the usual number: a request that waits never holds up another.
void Layer::attend(std::size_t group, Clock::time_point now) {
    Group& g = *groups_[group];
    if (g.waiting != 0) return;
    const Clock::time_point lastWait{Clock::duration(g.lastWait.load(std::memory_order_relaxed))};
    if (now - lastWait < kHeldUp) return;
    for (;;) {
        std::optional<std::uint64_t> ready;
        try {
            ready = g.poller->wait(0);
        } catch (const std::system_error&) {
        }
        if (!ready) return;
        const auto slot = static_cast<std::uint32_t>(*ready >> 32);
        if (slot >= g.madeSlots.load(std::memory_order_acquire)) continue;
        Connection* c = g.slots[slot].load(std::memory_order_acquire);
        if (!claimReady(c->state, static_cast<std::uint32_t>(*ready))) continue;
        if (startWorker(group, c)) continue;
        // No thread can be had now: back to the poller, for the next thread that comes back.
        try {
            park(g, c, c->tail ? Readiness::Send : Readiness::Receive);
        } catch (const std::system_error&) {
            end(g, c);
        }
        return;
    }
}

// From a thread of the group alone: the new thread shares its descriptor table. With `first`, a
// connection already taken for it, beyond the usual number of threads if need be. False when no
// thread was started.
bool Layer::startWorker(std::size_t group, Connection* first) {
    Group& g = *groups_[group];
    bool keeps = false;
    {
        std::lock_guard lock(g.mutex);
        // Beyond the usual number for a connection that has none: a thread holds no descriptor
        // by itself (its requests draw on the group's reserve), and the connections bound the
        // threads.
        if (stopped_ || (!first && g.workers >= workersPerGroup_)) return false;
        ++g.workers;
        ++g.threads;
        if (first) ++g.busy;
        // As many as the usual number keep a lookup socket of their own, counted apart.
        keeps = g.keepers < workersPerGroup_;
        if (keeps) ++g.keepers;
    }
    try {
        startThread(
            [self = shared_from_this(), group, first, keeps] {
                Group& own = *self->groups_[group];
                drawDescriptorsFrom(own.reserve.get(), keeps);
                if (first) {
                    self->serve(own, first);
                    --own.busy;
                }
                self->workerLoop(group, keeps);
            },
            kWorkerStack);
        return true;
    } catch (const std::system_error&) {
        // Fewer threads for now; those that run take the ready connections in turn.
        std::lock_guard lock(g.mutex);
        --g.workers;
        --g.threads;
        if (first) --g.busy;
        if (keeps) --g.keepers;
        return false;
    }
}

void Layer::workerLoop(std::size_t group, bool keeps) {
    Group& g = *groups_[group];
    auto lastWork = Clock::now();
    for (;;) {
        ++g.waiting;
        g.lastWait.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        std::optional<std::uint64_t> ready;
        try {
            ready = g.poller->wait(kTickMs);
        } catch (const std::system_error&) {
        }
        if (ready) ++g.busy;
        const std::size_t stillWaiting = --g.waiting;
        if (stopped_) {
            if (ready) --g.busy;
            break;
        }
        const auto now = Clock::now();
        if (!ready) {
            if (now - lastWork < kWorkerIdle) continue;
            // More threads than a quiet time needs; one that is free stays for the next
            // connection, whatever the others wait for.
            std::lock_guard lock(g.mutex);
            if (g.workers > 1 && g.workers - g.busy > 1) {
                --g.workers;
                --g.threads;
                if (keeps) --g.keepers;
                trimWanted_ = true;
                return;
            }
            continue;
        }
        lastWork = now;
        // Someone must wait for the next ready connection while this one is served.
        if (stillWaiting == 0) startWorker(group);
        take(g, *ready);
        --g.busy;
    }
    {
        std::lock_guard lock(g.mutex);
        --g.workers;
        if (keeps) --g.keepers;
    }
    leave(g);
}

// A thread of the group ends, after stop (or a failed start). The last one closes, in the group's
// table, what is left in it.
void Layer::leave(Group& g) {
    {
        std::lock_guard lock(g.mutex);
        if (--g.threads > 0) return;
    }
    const std::size_t made = g.madeSlots.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) g.slots[i].load(std::memory_order_acquire)->clear();
    g.poller.reset();
    g.listening.reset();
}

void Layer::take(Group& g, std::uint64_t key) {
    const auto slot = static_cast<std::uint32_t>(key >> 32);
    if (slot >= g.madeSlots.load(std::memory_order_acquire)) return;
    Connection* c = g.slots[slot].load(std::memory_order_acquire);
    if (claimReady(c->state, static_cast<std::uint32_t>(key))) serve(g, c);
}

void Layer::serve(Group& g, Connection* c) {
    Next next = Next::Close;
    try {
        next = serve_(*c);
    } catch (const std::exception&) {
        // The connection is closed; the failure was reported if it was the handler's.
    }
    if (next == Next::Close || stopped_) return end(g, c);
    try {
        park(g, c, next == Next::Receive ? Readiness::Receive : Readiness::Send);
    } catch (const std::system_error&) {
        end(g, c);
    }
}

// Takes the connections waiting to be accepted (a batch at most) and hands each to the group's
// poller, where a serving thread takes it (its request has mostly come by now). False when the
// listeners are not to be watched for now: the cap is reached and no connection can be given up
// yet, or no descriptor is left.
bool Layer::acceptFrom(Group& g, std::size_t index) {
    const auto now = Clock::now();
    for (int taken = 0; taken < kAcceptBatch && !stopped_; ++taken) {
        if (atCap(g)) {
            std::lock_guard lock(g.mutex);
            // The new connections wait in the listen queue, or go to another group, until one
            // can be given up.
            if (!makeRoom(g) || atCap(g)) return false;
        }
        Accepted accepted;
        try {
            accepted = acceptConnection(*listeners_[index]);
        } catch (const std::system_error&) {
            // The listening socket itself failed: run ends with the failure.
            std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::current_exception();
            stopped_ = true;
            stopping_.notify_all();
            return true;
        }
        if (!accepted.socket) {
            if (!accepted.outOfResources) return true;
            std::lock_guard lock(g.mutex);
            if (!makeRoom(g)) return false;
            continue;
        }
        Connection* c = open(g, std::move(accepted.socket), now);
        try {
            park(g, c, Readiness::Receive);
        } catch (const std::system_error&) {
            end(g, c);
        }
    }
    return true;
}

void Layer::keepTime(Group& g, Clock::time_point now) {
    const Clock::rep ticks = now.time_since_epoch().count();
    const std::size_t made = g.madeSlots.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < made; ++i) {
        Connection* c = g.slots[i].load(std::memory_order_acquire);
        const std::uint64_t state = c->state.load(std::memory_order_acquire);
        if ((state & 0xFF) != Connection::Waiting || c->deadline.load(std::memory_order_relaxed) > ticks ||
            !claim(c, state))
            continue;
        // Ready all the same: it waits for a thread, not for its peer, and keeps its place (a
        // request whose head has come is never closed for want of a thread).
        const Readiness readiness = c->tail ? Readiness::Send : Readiness::Receive;
        if (waitReady(c->socket, readiness, 0)) {
            try {
                park(g, c, readiness);
                continue;
            } catch (const std::system_error&) {
            }
        }
        end(g, c);
    }
}

void Layer::run() {
    startGroup(0);
    std::unique_lock lock(mutex_);
    stopping_.wait(lock, [&] { return decided_ || stopped_; });
    if (tablesOfTheirOwn_) {
        lock.unlock();
        for (std::size_t i = 1; i < groups_.size(); ++i) startGroup(i);
        lock.lock();
    }
    while (!stopped_) {
        stopping_.wait_for(lock, std::chrono::seconds(1));
        // After a burst of connections, or once threads have ended, the memory that served them
        // goes back to the system.
        bool trim = trimWanted_.exchange(false);
        for (const auto& g : groups_)
            if (g->peakHeld >= 256 && g->held <= g->peakHeld / 4) trim = true;
        if (!trim) continue;
        for (const auto& g : groups_) g->peakHeld = g->held.load();
        lock.unlock();
        releaseFreeMemory();
        lock.lock();
    }
    if (failure_) std::rethrow_exception(failure_);
}

void Layer::stop() {
    std::lock_guard lock(mutex_);
    // Each group's threads see it within a tick and end; the last closes the group's connections.
    stopped_ = true;
    stopping_.notify_all();
}

}  // namespace Backup::Connections
