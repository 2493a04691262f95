/*
 * Builds immutable HTML trees out of shared nodes and writes them out as escaped bytes. The
 * builder functions wrap one alternative of a variant in a shared constant node, so fragments can
 * share subtrees and an added attribute means a new node. Rendering walks the tree depth first
 * through one Renderer and its buffer, which is emptied into the sink as it fills or, without a
 * sink, moved out whole at the end. Texts and attribute values pass through escapeHtmlTo; tags,
 * attribute names and raw bytes go straight to the buffer.
 */
#include "Backup/Html.hpp"

#include "Backup/Utf8.hpp"

#include <utility>
#include <variant>

namespace Backup {

namespace {

struct Element {
    std::string tag;
    std::vector<HtmlAttr> attrs;
    Html content;
    // Tells an element whose content happens to be empty, which still gets its closing tag, from
    // one that has none.
    bool hasContent;
};
struct Text {
    std::string text;
};
struct Raw {
    std::string bytes;
};
struct Seq {
    std::vector<Html> parts;
};

}  // namespace

struct HtmlNode {
    std::variant<Element, Text, Raw, Seq> value;
};

Html htmlElement(std::string tag, std::vector<HtmlAttr> attrs, Html content) {
    return {std::make_shared<const HtmlNode>(
        HtmlNode{Element{std::move(tag), std::move(attrs), std::move(content), true}})};
}

Html htmlVoid(std::string tag, std::vector<HtmlAttr> attrs) {
    return {std::make_shared<const HtmlNode>(HtmlNode{Element{std::move(tag), std::move(attrs), Html{}, false}})};
}

Html htmlText(std::string text) { return {std::make_shared<const HtmlNode>(HtmlNode{Text{std::move(text)}})}; }

Html htmlRaw(std::string bytes) { return {std::make_shared<const HtmlNode>(HtmlNode{Raw{std::move(bytes)}})}; }

Html htmlSeq(std::vector<Html> parts) {
    return {std::make_shared<const HtmlNode>(HtmlNode{Seq{std::move(parts)}})};
}

Html htmlEmpty() { return Html{}; }

Html withAttr(const Html& element, std::string name, std::string value) {
    if (!element.node) return element;
    const auto* e = std::get_if<Element>(&element.node->value);
    if (e == nullptr) return element;
    // Copies the tag and the attributes, but of the content just the shared pointer, so the
    // subtree is not duplicated.
    Element copy = *e;
    copy.attrs.push_back({std::move(name), std::move(value)});
    return {std::make_shared<const HtmlNode>(HtmlNode{std::move(copy)})};
}

namespace {

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

}  // namespace

void escapeHtmlTo(std::string_view text, std::string& out) {
    std::size_t runStart = 0;  // start of the bytes copied as they are
    std::size_t i = 0;
    // Copies the pending run up to, not including, the byte at i. Whoever skips bytes must set
    // runStart behind them, or they would be copied after all.
    auto flush = [&] { out.append(text.substr(runStart, i - runStart)); };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // A positive result is the length of a well-formed sequence, which joins the run;
            // otherwise its negation is the number of bytes that one U+FFFD replaces.
            const std::ptrdiff_t n = utf8SequenceLength(text, i);
            if (n > 0) {
                i += static_cast<std::size_t>(n);
                continue;
            }
            flush();
            out.append(replacementChar);
            i += static_cast<std::size_t>(-n);
            runStart = i;
            continue;
        }
        std::string_view entity;
        bool drop = false;
        switch (c) {
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '&': entity = "&amp;"; break;
            case '"': entity = "&quot;"; break;
            case '\'': entity = "&#39;"; break;
            case '\t':
            case '\n':
            case '\r': break;
            default: drop = c < 0x20 || c == 0x7F; break;
        }
        if (entity.empty() && !drop) {
            ++i;
            continue;
        }
        // For "a<b" this copies "a" at i = 1, the entity follows, runStart becomes 2 and the last
        // flush copies "b". A dropped byte takes the same way with an empty entity.
        flush();
        out.append(entity);
        ++i;
        runStart = i;
    }
    flush();
}

namespace {

// Collects the output and hands it to the sink in pieces of about chunkSize bytes; without a sink
// it simply accumulates.
class Renderer {
public:
    static constexpr std::size_t chunkSize = 16 * 1024;

    explicit Renderer(const HtmlSink* sink) : sink_(sink) {}

    void write(const Html& html) {
        if (!html.node) return;
        std::visit([this](const auto& n) { this->writeNode(n); }, html.node->value);
    }

    void finish() {
        if (sink_ != nullptr && !buf_.empty()) (*sink_)(buf_);
        if (sink_ != nullptr) buf_.clear();
    }

    std::string& buffer() { return buf_; }

private:
    void writeNode(const Element& e) {
        buf_ += '<';
        buf_ += e.tag;
        for (const auto& a : e.attrs) {
            buf_ += ' ';
            buf_ += a.name;
            buf_ += "=\"";
            escapeHtmlTo(a.value, buf_);
            buf_ += '"';
        }
        buf_ += '>';
        if (!e.hasContent) return maybeFlush();
        write(e.content);
        buf_ += "</";
        buf_ += e.tag;
        buf_ += '>';
        maybeFlush();
    }
    void writeNode(const Text& t) {
        escapeHtmlTo(t.text, buf_);
        maybeFlush();
    }
    void writeNode(const Raw& r) {
        buf_ += r.bytes;
        maybeFlush();
    }
    void writeNode(const Seq& s) {
        for (const auto& part : s.parts) write(part);
    }

    // Runs after a node is written, so chunkSize is a threshold and not a maximum: one long text
    // goes to the sink in a single piece.
    void maybeFlush() {
        if (sink_ != nullptr && buf_.size() >= chunkSize) {
            (*sink_)(buf_);
            buf_.clear();
        }
    }

    const HtmlSink* sink_;
    std::string buf_;
};

}  // namespace

void render(const Html& html, const HtmlSink& sink) {
    Renderer r(&sink);
    r.buffer().reserve(Renderer::chunkSize * 2);
    r.write(html);
    r.finish();
}

std::string renderToString(const Html& html) {
    Renderer r(nullptr);
    r.write(html);
    // buffer() gives a reference, so without the move the whole text would be copied.
    return std::move(r.buffer());
}

}  // namespace Backup
