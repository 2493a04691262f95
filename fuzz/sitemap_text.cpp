// Sitemap decoder: any body either gives nothing or a list of resources that is written and read
// back to the same list; the direct reader, the etag reader, the scanner and the value reader
// agree; a text that the scanner finds in the writer's form is the writer's text, and the
// rewriting of any text is the writer's text of its resources.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "Backup/Json.hpp"
#include "Backup/Types.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    const auto resources = Backup::decodeSiteMapText(text);
    // The direct reader agrees with the general reader and the list decoder on every text.
    const auto value = Backup::parseJsonText(text);
    const auto byValue = value ? Backup::parseJSONList<Backup::SiteMapResource>(*value).toOptional() : std::nullopt;
    FuzzSupport::check(resources.has_value() == byValue.has_value(), "the direct reader refuses what the value reader refuses", text);
    const auto etags = Backup::decodeSiteMapEtags(text);
    FuzzSupport::check(etags.has_value() == resources.has_value(), "the etag reader refuses what the sitemap reader refuses", text);
    std::size_t scanned = 0;
    const auto scan = Backup::scanSiteMapText(text, [&](const Backup::SiteMapResourceView&) { ++scanned; });
    FuzzSupport::check(scan.decoded == resources.has_value(), "the scanner refuses what the sitemap reader refuses", text);
    const auto rewritten = Backup::rewriteSiteMapText(text);
    FuzzSupport::check(rewritten.has_value() == resources.has_value(), "the rewriting refuses what the sitemap reader refuses", text);
    if (!resources) return 0;
    FuzzSupport::check(scanned == resources->size(), "the scanner gives every resource", text);
    FuzzSupport::check(Backup::showList(*resources, "") == Backup::showList(*byValue, ""), "both readers give the same resources", text);
    FuzzSupport::check(etags->size() == resources->size(), "the etag reader gives every etag", text);
    for (std::size_t i = 0; i < etags->size(); ++i)
        FuzzSupport::check((*etags)[i] == (*resources)[i].resourceEtag, "the etag reader gives every etag", text);
    const std::string written = Backup::encodeSiteMapText(*resources);
    FuzzSupport::check(*rewritten == written, "the rewriting is the writer's text", text);
    FuzzSupport::check(scan.written == (text == written), "the writer's form is told exactly", text);
    const auto again = Backup::decodeSiteMapText(written);
    FuzzSupport::check(again.has_value(), "a written sitemap reads back", written);
    FuzzSupport::check(again->size() == resources->size(), "a written sitemap keeps its resources", written);
    FuzzSupport::check(Backup::encodeSiteMapText(*again) == written, "a sitemap reads back unchanged", written);
    FuzzSupport::check(Backup::showList(*again, "") == Backup::showList(*resources, ""),
                       "the resources read back field for field", written);
    return 0;
}
