// What both implementations of the platform layer share: failures, the two path join rules,
// the console line rule and base64. No system calls here.
#include "Backup/Platform.hpp"

#include "Backup/Utf8.hpp"

#include <algorithm>

namespace Backup {

namespace {

// std::system_error appends ": <system's description>" to this.
std::string describe(const std::string& operation, const std::string& location) {
    return location + ": " + operation;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool beginsWithDrive(std::string_view s) { return s.size() >= 2 && isAsciiLetter(s[0]) && s[1] == ':'; }

}  // namespace

IOError::IOError(std::errc kind, const std::string& operation, const std::string& location)
    : IOError(std::make_error_code(kind), operation, location) {}

IOError::IOError(int errnoValue, const std::string& operation, const std::string& location)
    : IOError(std::error_code(errnoValue, std::generic_category()), operation, location) {}

IOError::IOError(std::error_code code, const std::string& operation, const std::string& location)
    : std::system_error(code, describe(operation, location)), operation_(operation), location_(location) {}

void throwLastError(const std::string& operation, const std::string& location) {
    throw IOError(lastSystemError(), operation, location);
}

std::string posixPathJoin(std::string_view left, std::string_view right) {
    if (!right.empty() && right.front() == '/') return std::string(right);
    if (left.empty()) return std::string(right);
    if (right.empty()) return std::string(left);
    std::string out(left);
    if (out.back() != '/') out += '/';
    out += right;
    return out;
}

std::string windowsPathJoin(std::string_view left, std::string_view right) {
    if (!right.empty() && isSeparator(right.front())) return std::string(right);
    if (beginsWithDrive(right)) return std::string(right);
    if (left.empty()) return std::string(right);
    if (right.empty()) return std::string(left);
    std::string out(left);
    const bool driveAlone = left.size() == 2 && beginsWithDrive(left);
    if (!isSeparator(out.back()) && !driveAlone) out += '\\';
    out += right;
    return out;
}

bool isProcessAndCounter(std::string_view text) {
    const auto digits = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t dash = text.find('-');
    return dash != std::string_view::npos && digits(text.substr(0, dash)) && digits(text.substr(dash + 1));
}

namespace {
constexpr std::string_view steppedAsidePrefix = ".removed-";
}  // namespace

std::string steppedAsideName(unsigned long process, unsigned long counter) {
    return std::string(steppedAsidePrefix) + std::to_string(process) + "-" + std::to_string(counter);
}

bool isSteppedAsideName(std::string_view name) {
    return name.starts_with(steppedAsidePrefix) && isProcessAndCounter(name.substr(steppedAsidePrefix.size()));
}

std::string encodeConsoleLine(std::string_view utf8Line, const CharacterEncoder& encodeCharacter) {
    std::string out;
    out.reserve(utf8Line.size() + 2);
    std::size_t pos = 0;
    while (pos < utf8Line.size()) {
        const char c = utf8Line[pos];
        if (c == '\n') {
            out += "\r\n";
            ++pos;
        } else if (!encodeCharacter) {
            out += c;
            ++pos;
        } else {
            const Utf8Char decoded = decodeUtf8At(utf8Line, pos);
            const std::size_t before = out.size();
            if (!decoded.wellFormed || !encodeCharacter(decoded.code, out)) out.resize(before);
            pos += decoded.length;
        }
    }
    out += "\r\n";
    return out;
}

std::string base64Encode(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(in[i])); };
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const unsigned v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
    }
    const std::size_t left = in.size() - i;
    if (left > 0) {
        const unsigned v = (byte(i) << 16) | (left == 2 ? byte(i + 1) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

namespace {
int b64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

// Strict: padded form only, no other characters.
std::optional<std::string> base64Decode(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int pads = 0;
        unsigned v = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = in[i + j];
            if (c == '=' && last && j >= 2) {
                ++pads;
                v <<= 6;
                continue;
            }
            const int d = b64Value(c);
            if (d < 0 || pads > 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(d);
        }
        out.push_back(static_cast<char>(v >> 16));
        if (pads < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (pads < 1) out.push_back(static_cast<char>(v & 0xFF));
    }
    return out;
}

// ---- Descriptors that requests open ---------------------------------------------------------------

void DescriptorReserve::take() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [&] { return free_ > 0; });
    --free_;
}

void DescriptorReserve::give() {
    {
        std::lock_guard lock(mutex_);
        ++free_;
    }
    freed_.notify_one();
}

// What a thread draws from: its reserve, and the descriptors that it holds open on its place.
struct ReservedDescriptor::Thread {
    DescriptorReserve* reserve = nullptr;
    bool keepsOwn = true;
    std::size_t open = 0;
};

namespace {
thread_local ReservedDescriptor::Thread drawing;
}  // namespace

void drawDescriptorsFrom(DescriptorReserve* reserve, bool keepsOwn) {
    drawing.reserve = reserve;
    drawing.keepsOwn = reserve == nullptr || keepsOwn;
}

bool threadKeepsOwnDescriptors() { return drawing.keepsOwn; }

ReservedDescriptor ReservedDescriptor::draw() {
    ReservedDescriptor d;
    if (drawing.reserve == nullptr) return d;
    if (drawing.open == 0) drawing.reserve->take();
    ++drawing.open;
    d.thread_ = &drawing;
    return d;
}

ReservedDescriptor& ReservedDescriptor::operator=(ReservedDescriptor&& o) noexcept {
    if (this != &o) {
        leave();
        thread_ = o.thread_;
        o.thread_ = nullptr;
    }
    return *this;
}

void ReservedDescriptor::leave() {
    if (thread_ == nullptr) return;
    if (--thread_->open == 0) thread_->reserve->give();
    thread_ = nullptr;
}

}  // namespace Backup
