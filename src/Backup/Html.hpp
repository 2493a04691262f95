// A small HTML builder: immutable fragments and their rendering to UTF-8 bytes.
//
// Rendering rules: an element is "<tag attrs>content</tag>"; an element without content is
// "<tag attrs>" (no closing tag, no "/"); an attribute is ` name="escaped value"`, written in the
// order in which it was applied; nothing (no blank, no line break) is added anywhere. Texts and
// attribute values are escaped (see escapeHtmlTo); tag names, attribute names and pre-escaped
// nodes are written as they are.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Backup {

struct HtmlNode;

// An HTML fragment. A value: cheap to copy, never changed once built, safe to render from several
// threads at once. A default-constructed fragment is the empty fragment.
struct Html {
    std::shared_ptr<const HtmlNode> node;
};

struct HtmlAttr {
    std::string name;
    std::string value;  // escaped when rendered
};

// An element with content: opening tag, content, closing tag (also when the content is empty).
Html htmlElement(std::string tag, std::vector<HtmlAttr> attrs, Html content);
// An element without content (input, img, meta, link): the opening tag alone.
Html htmlVoid(std::string tag, std::vector<HtmlAttr> attrs);
// A text node, escaped when rendered.
Html htmlText(std::string text);
// A node written unchanged.
Html htmlRaw(std::string bytes);
// The fragments one after the other.
Html htmlSeq(std::vector<Html> parts);
// The empty fragment: writes nothing.
Html htmlEmpty();
// The element with one more attribute, written after those it already has. Any fragment that is
// not an element is given back unchanged.
Html withAttr(const Html& element, std::string name, std::string value);

// Receives the rendered bytes piece by piece, in order.
using HtmlSink = std::function<void(std::string_view)>;

// Renders the fragment into the sink in pieces of a few kilobytes, as it goes.
void render(const Html& html, const HtmlSink& sink);
std::string renderToString(const Html& html);

// Appends the escaped form of a text: < > & " ' become &lt; &gt; &amp; &quot; &#39;; tab, line
// feed and carriage return stay; every other byte below 0x20, and 0x7F, is left out; UTF-8
// sequences are copied. A byte that does not belong to a well-formed UTF-8 sequence becomes
// U+FFFD, so the output is always UTF-8.
void escapeHtmlTo(std::string_view text, std::string& out);

}  // namespace Backup
