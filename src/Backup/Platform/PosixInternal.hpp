// What the POSIX files of the platform layer share among themselves.
#pragma once

#include <optional>
#include <string>

#include "Backup/Platform.hpp"

namespace Backup {

// A base folder of the user: the variable when it holds an absolute path, else $HOME joined with
// `homeRelative`; nothing without either.
std::optional<std::string> posixBaseFolder(const char* variable, const char* homeRelative);

// peerUser's second way, through /proc/net/tcp and tcp6, for systems without the socket diagnosis
// interface or whose interface cannot look TCP sockets up (and for the tests of that way).
PeerUser peerUserFromProcNet(const Socket& connection);

// What one lookup through the socket diagnosis interface found: the peer's socket (and its
// owner); that there is none (the peer is gone); that the interface cannot answer (the other way
// is taken); or nothing (Undecided: no descriptor or memory for it now, made again).
enum class PeerLookup { Found, Gone, Unavailable, Undecided };

// The lookup whose answer could not be received, the receive failing with `error`.
PeerLookup afterFailedAnswer(int error);

}  // namespace Backup
