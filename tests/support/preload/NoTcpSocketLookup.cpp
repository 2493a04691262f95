// A kernel whose socket diagnosis cannot look TCP sockets up (built without its TCP part, or with a
// module that cannot be loaded), for a program under test, loaded into it with LD_PRELOAD: every
// answer that a socket of the diagnosis interface receives becomes the one such a kernel gives to
// each question, "no such socket" (ENOENT). Other sockets are left alone. POSIX (Linux) only.
#include <dlfcn.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>

namespace {

using Receive = ssize_t (*)(int, void*, size_t, int);

bool asksTheSocketDiagnosis(int fd) {
    int domain = 0, protocol = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_NETLINK) return false;
    size = sizeof protocol;
    return ::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &size) == 0 && protocol == NETLINK_SOCK_DIAG;
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    static const auto next = reinterpret_cast<Receive>(::dlsym(RTLD_NEXT, "recv"));
    const ssize_t n = next(fd, buffer, size, flags);
    struct {
        nlmsghdr header;
        nlmsgerr error;
    } failure{};
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)) || size < sizeof failure || !asksTheSocketDiagnosis(fd)) return n;
    nlmsghdr answer{};
    std::memcpy(&answer, buffer, sizeof answer);
    failure.header.nlmsg_len = sizeof failure;
    failure.header.nlmsg_type = NLMSG_ERROR;
    failure.header.nlmsg_seq = answer.nlmsg_seq;
    failure.header.nlmsg_pid = answer.nlmsg_pid;
    failure.error.error = -ENOENT;
    // The head of the question that it answers.
    failure.error.msg.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    failure.error.msg.nlmsg_flags = NLM_F_REQUEST;
    failure.error.msg.nlmsg_seq = answer.nlmsg_seq;
    std::memcpy(buffer, &failure, sizeof failure);
    return static_cast<ssize_t>(sizeof failure);
}
