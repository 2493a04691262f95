// Sitemap decoder: any body either gives nothing or a list of resources that is written and read
// back to the same list; the direct reader, the etag reader and the value reader agree.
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
    if (!resources) return 0;
    FuzzSupport::check(Backup::showList(*resources, "") == Backup::showList(*byValue, ""), "both readers give the same resources", text);
    FuzzSupport::check(etags->size() == resources->size(), "the etag reader gives every etag", text);
    for (std::size_t i = 0; i < etags->size(); ++i)
        FuzzSupport::check((*etags)[i] == (*resources)[i].resourceEtag, "the etag reader gives every etag", text);
    const std::string written = Backup::encodeSiteMapText(*resources);
    const auto again = Backup::decodeSiteMapText(written);
    FuzzSupport::check(again.has_value(), "a written sitemap reads back", written);
    FuzzSupport::check(again->size() == resources->size(), "a written sitemap keeps its resources", written);
    FuzzSupport::check(Backup::encodeSiteMapText(*again) == written, "a sitemap reads back unchanged", written);
    FuzzSupport::check(Backup::showList(*again, "") == Backup::showList(*resources, ""),
                       "the resources read back field for field", written);
    return 0;
}
