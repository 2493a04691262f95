#include "Backup/Static.hpp"

#include <cstddef>
#include <string>

// Generated at build time from assets/ (cmake/EmbedAssets.cmake).
namespace Backup::Assets {
extern const char stylesheet_css[];
extern const std::size_t stylesheet_css_size;
extern const char javascript_js[];
extern const std::size_t javascript_js_size;
extern const char corvanel_png[];
extern const std::size_t corvanel_png_size;
}  // namespace Backup::Assets

namespace Backup {

namespace {

Asset makeAsset(const char* data, std::size_t size, const char* mediaType) {
    return Asset{std::string_view(data, size), {HeaderPair{"Content-Type", mediaType}}};
}

}  // namespace

const Asset& stylesheet() {
    static const Asset asset =
        makeAsset(Assets::stylesheet_css, Assets::stylesheet_css_size, "text/css; charset=UTF-8");
    return asset;
}

const Asset& javascript() {
    static const Asset asset =
        makeAsset(Assets::javascript_js, Assets::javascript_js_size, "text/javascript; charset=UTF-8");
    return asset;
}

const Asset& corvanelLogo() {
    static const Asset asset = makeAsset(Assets::corvanel_png, Assets::corvanel_png_size, "image/png");
    return asset;
}

}  // namespace Backup
