// Sitemap decoder: any body either gives nothing or a list of resources that is written and read
// back to the same list.
#include <cstddef>
#include <cstdint>
#include <string>

#include "Backup/Json.hpp"
#include "Backup/Types.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    const auto resources = Backup::decodeSiteMapText(text);
    if (!resources) return 0;
    const std::string written = Backup::encodeSiteMapText(*resources);
    const auto again = Backup::decodeSiteMapText(written);
    FuzzSupport::check(again.has_value(), "a written sitemap reads back", written);
    FuzzSupport::check(again->size() == resources->size(), "a written sitemap keeps its resources", written);
    FuzzSupport::check(Backup::encodeSiteMapText(*again) == written, "a sitemap reads back unchanged", written);
    FuzzSupport::check(Backup::showList(*again, "") == Backup::showList(*resources, ""),
                       "the resources read back field for field", written);
    return 0;
}
