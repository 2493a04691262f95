// Command-line scanner: the input, cut at NUL bytes, is the argument list. Every list gives
// options or one of the two documented refusals, never another failure.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Backup/CLI.hpp"
#include "FuzzSupport.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = FuzzSupport::asText(data, size);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t nul = text.find('\0', start);
        const std::size_t end = nul == std::string::npos ? text.size() : nul;
        args.emplace_back(text.substr(start, end - start));
        if (nul == std::string::npos) break;
        start = nul + 1;
    }
    if (text.empty()) args.clear();
    try {
        const Backup::InitOptions options = Backup::parseOpts(args);
        (void)options;
    } catch (const Backup::UserError& e) {
        FuzzSupport::check(std::string(e.what()).find(Backup::usageText()) != std::string::npos,
                           "a refused command line reports the usage text", e.what());
    } catch (const Backup::OptionValueError&) {
    }
    return 0;
}
