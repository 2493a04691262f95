// Secrets at rest on POSIX systems: AES-256-GCM with a random per-user key in a file of the user's
// configuration folder.
#include "Backup/Platform.hpp"
#include "Backup/Platform/PosixInternal.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

namespace Backup {

namespace {

struct FdCloser {
    int fd;
    explicit FdCloser(int f) : fd(f) {}
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr std::size_t keySize = 32;
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;
using Key = std::array<unsigned char, keySize>;

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CipherCtx() = default;
    CipherCtx(const CipherCtx&) = delete;
    CipherCtx& operator=(const CipherCtx&) = delete;
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::string configHome() {
    if (auto folder = posixBaseFolder("XDG_CONFIG_HOME", ".config")) return *folder;
    throw IOError(std::errc::operation_not_supported, "unsupported operation",
                  "token key: user configuration folder (neither XDG_CONFIG_HOME nor HOME is set)");
}

// Creates the folder and every missing folder above it; the entry of each folder created is
// made durable in its parent.
void makeDirs(const std::string& path, mode_t mode) {
    for (std::size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string prefix = path.substr(0, pos);
        if (!prefix.empty() && prefix.back() != '/') {
            if (::mkdir(prefix.c_str(), mode) == 0)
                syncFolder(splitFolderAndName(prefix).first);
            else if (errno != EEXIST)
                throwLastError("createDirectory", prefix);
        }
        if (pos == std::string::npos) return;
    }
}

// Reads the key file. Nothing when it does not exist; IOError when it cannot be read or is not a key.
std::optional<Key> readKeyFile(const std::string& path) {
    FdCloser f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (f.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throwLastError("openFile", path);
    }
    Key key{};
    std::size_t got = 0;
    unsigned char extra = 0;
    while (got < keySize) {
        ssize_t n = ::read(f.fd, key.data() + got, keySize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwLastError("read", path);
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != keySize || ::read(f.fd, &extra, 1) != 0)
        throw IOError(std::errc::invalid_argument, "read token key", path + " (not a key)");
    return key;
}

// Creates the key file with a new random key unless another writer was first; the key file
// appears whole or not at all (written aside and flushed, then linked into place without
// replacing, and the folder flushed).
void createKeyFile(const std::string& dir, const std::string& path) {
    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw IOError(std::errc::io_error, "random key", path);
    std::string tmpl = pathJoin(dir, ".token.key.XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    FdCloser f(::mkstemp(name.data()));  // mode 0600
    if (f.fd < 0) throwLastError("createFile", tmpl);
    std::string tmp(name.data());
    bool ok = ::write(f.fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(f.fd) == 0;
    int err = errno;
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) throw IOError(err, "create token key", path);
    // The key's entry is durable before any configuration protected with it is written.
    syncFolder(dir);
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
    return std::string(protectedTokenPrefix) + base64Encode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

std::optional<Bytes> unprotectToken(const std::string& storedText) {
    if (storedText.compare(0, protectedTokenPrefix.size(), protectedTokenPrefix) != 0) return storedText;
    auto decoded = base64Decode(std::string_view(storedText).substr(protectedTokenPrefix.size()));
    if (!decoded) return std::nullopt;
    std::optional<std::vector<unsigned char>> raw(std::in_place, decoded->begin(), decoded->end());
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

}  // namespace Backup
