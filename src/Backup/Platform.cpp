#include "Backup/Platform.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace Backup {

namespace {

// std::system_error appends ": <system's description>" to this.
std::string describe(const std::string& operation, const std::string& location) {
    return location + ": " + operation;
}

// A variable of the environment that is set and not empty.
std::optional<std::string> envValue(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

// A base folder variable of the user ($XDG_DATA_HOME, $XDG_CONFIG_HOME): only an absolute path
// counts; a relative one is ignored like an unset one, so that the store and the key never depend
// on the working folder of the moment.
std::optional<std::string> baseFolderVariable(const char* name) {
    auto v = envValue(name);
    if (!v || v->front() != '/') return std::nullopt;
    return v;
}

}  // namespace

IOError::IOError(std::errc kind, const std::string& operation, const std::string& location)
    : IOError(static_cast<int>(kind), operation, location) {}

IOError::IOError(int errnoValue, const std::string& operation, const std::string& location)
    : std::system_error(errnoValue, std::generic_category(), describe(operation, location)),
      operation_(operation),
      location_(location) {}

void throwErrno(const std::string& operation, const std::string& location) {
    throw IOError(errno, operation, location);
}

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int UniqueFd::close() {
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
}

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throwErrno("hPutBuf", path);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void forEachDirectoryEntry(const std::string& folder, const std::function<void(std::string_view name)>& onEntry) {
    struct Closer {
        DIR* dir;
        ~Closer() {
            if (dir != nullptr) ::closedir(dir);
        }
    } dir{::opendir(folder.c_str())};
    if (dir.dir == nullptr) throwErrno("getDirectoryContents:openDirStream", folder);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.dir);
        if (entry == nullptr) {
            if (errno != 0) throwErrno("getDirectoryContents:readDirStream", folder);
            return;
        }
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") onEntry(name);
    }
}

std::optional<FileIdentity> regularFileIdentity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const auto ns = [](const timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; };
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

void holdStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number, which is this one: the lower ones are open by now.
        const int held = ::open("/dev/null", O_RDONLY);
        if (held != -1 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

void startSocketLayer() { std::signal(SIGPIPE, SIG_IGN); }

std::string getSystemDbRootDir() {
    std::string dataHome;
    if (auto xdg = baseFolderVariable("XDG_DATA_HOME")) {
        dataHome = *xdg;
    } else if (auto home = envValue("HOME")) {
        dataHome = pathJoin(pathJoin(*home, ".local"), "share");
    } else {
        throw IOError(std::errc::operation_not_supported, "unsupported operation",
                      "getSystemDbRootDir: user data folder (neither XDG_DATA_HOME nor HOME is set)");
    }
    // The maker folder is appended whatever the folder text ends with.
    return pathJoin(dataHome + "/Corvanel", "backup");
}

std::string pathJoin(std::string_view left, std::string_view right) {
    if (!right.empty() && right.front() == '/') return std::string(right);
    if (left.empty()) return std::string(right);
    if (right.empty()) return std::string(left);
    std::string out(left);
    if (out.back() != '/') out += '/';
    out += right;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Token protection

namespace {

constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
using Key = std::array<unsigned char, keySize>;

constexpr char b64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<unsigned char>& in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
        out += b64Alphabet[(v >> 18) & 63];
        out += b64Alphabet[(v >> 12) & 63];
        out += b64Alphabet[(v >> 6) & 63];
        out += b64Alphabet[v & 63];
    }
    std::size_t left = in.size() - i;
    if (left == 1) {
        unsigned v = unsigned{in[i]} << 16;
        out += b64Alphabet[(v >> 18) & 63];
        out += b64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (left == 2) {
        unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
        out += b64Alphabet[(v >> 18) & 63];
        out += b64Alphabet[(v >> 12) & 63];
        out += b64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict: padded form only, no other characters.
std::optional<std::vector<unsigned char>> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::vector<unsigned char> out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        bool last = i + 4 == in.size();
        int pads = 0;
        unsigned v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = in[i + j];
            if (c == '=' && last && j >= 2) {
                ++pads;
                v <<= 6;
                continue;
            }
            int d = b64Value(c);
            if (d < 0 || pads > 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pads < 2) out.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
        if (pads < 1) out.push_back(static_cast<unsigned char>(v & 0xFF));
    }
    return out;
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string configHome() {
    if (auto xdg = baseFolderVariable("XDG_CONFIG_HOME")) return *xdg;
    if (auto home = envValue("HOME")) return pathJoin(*home, ".config");
    throw IOError(std::errc::operation_not_supported, "unsupported operation",
                  "token key: user configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
}

// Creates the folder and every missing folder above it.
void makeDirs(const std::string& path, mode_t mode) {
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST)
            throwErrno("createDirectory", prefix);
        if (pos == std::string::npos) return;
    }
}

// Reads the key file. Nothing when it does not exist; IOError when it cannot be read or is not a key.
std::optional<Key> readKeyFile(const std::string& path) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        throwErrno("openFile", path);
    }
    Key key{};
    std::size_t got = 0;
    unsigned char extra = 0;
    while (got < keySize) {
        ssize_t n = ::read(f.get(), key.data() + got, keySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("read", path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != keySize || ::read(f.get(), &extra, 1) != 0)
        throw IOError(std::errc::invalid_argument, "read token key", path + " (not a key)");
    return key;
}

// Creates the key file with a new random key unless another writer was first; the key file
// appears whole or not at all (written aside, then linked into place without replacing).
void createKeyFile(const std::string& dir, const std::string& path) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw IOError(std::errc::io_error, "random key", path);
    std::string tmpl = pathJoin(dir, ".token.key.XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    UniqueFd f(::mkstemp(name.data()));  // mode 0600
    if (f.get() < 0) throwErrno("createFile", tmpl);
    std::string tmp(name.data());
    bool ok = ::write(f.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(f.get()) == 0;
    int err = errno;
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) throw IOError(err, "create token key", path);
}

// The current user's key, from the cache of this process or from the key file.
std::optional<Key> userKey(bool create) {
    static std::mutex mutex;
    static std::map<std::string, Key> cache;
    std::string path = tokenKeyFile();
    std::lock_guard lock(mutex);
    if (auto it = cache.find(path); it != cache.end()) return it->second;
    std::optional<Key> key = readKeyFile(path);
    if (!key && create) {
        std::string dir = pathJoin(configHome(), "Corvanel");
        makeDirs(dir, 0700);
        createKeyFile(dir, path);
        key = readKeyFile(path);
        if (!key) throw IOError(std::errc::no_such_file_or_directory, "read token key", path);
    }
    if (key) cache.emplace(path, *key);
    return key;
}

}  // namespace

std::string tokenKeyFile() { return pathJoin(pathJoin(configHome(), "Corvanel"), "token.key"); }

std::string protectToken(const Bytes& clearToken) {
    Key key = *userKey(true);
    std::vector<unsigned char> out(nonceSize + clearToken.size() + tagSize);
    if (RAND_bytes(out.data(), static_cast<int>(nonceSize)) != 1)
        throw IOError(std::errc::io_error, "random nonce", "token protection");
    CipherCtx c;
    int len = 0;
    bool ok = c.ctx != nullptr &&
              EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) == 1 &&
              EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), out.data()) == 1 &&
              EVP_EncryptUpdate(c.ctx, out.data() + nonceSize, &len,
                                reinterpret_cast<const unsigned char*>(clearToken.data()),
                                static_cast<int>(clearToken.size())) == 1 &&
              EVP_EncryptFinal_ex(c.ctx, out.data() + nonceSize + len, &len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                                  out.data() + nonceSize + clearToken.size()) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) throw IOError(std::errc::io_error, "encrypt", "token protection");
    return std::string(protectedTokenPrefix) + base64Encode(out);
}

std::optional<Bytes> unprotectToken(const std::string& storedText) {
    if (storedText.compare(0, protectedTokenPrefix.size(), protectedTokenPrefix) != 0) return storedText;
    auto raw = base64Decode(std::string_view(storedText).substr(protectedTokenPrefix.size()));
    if (!raw || raw->size() < nonceSize + tagSize) return std::nullopt;
    std::optional<Key> key;
    try {
        key = userKey(false);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!key) return std::nullopt;
    std::size_t n = raw->size() - nonceSize - tagSize;
    Bytes clear(n, '\0');
    CipherCtx c;
    int len = 0;
    bool ok = c.ctx != nullptr &&
              EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonceSize), nullptr) == 1 &&
              EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key->data(), raw->data()) == 1 &&
              EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(clear.data()), &len,
                                raw->data() + nonceSize, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize),
                                  raw->data() + nonceSize + n) == 1 &&
              EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(clear.data()) + len, &len) == 1;
    OPENSSL_cleanse(key->data(), key->size());
    if (!ok) {
        OPENSSL_cleanse(clear.data(), clear.size());
        return std::nullopt;
    }
    return clear;
}

std::optional<SystemProxySettings> systemProxyFromRegistry() { return std::nullopt; }

}  // namespace Backup
