// A team's exclusion lines (every line but the last) matched against a path
// (the last line) and its last name, as a local project tree does.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_environment.h"
#include "tools/exclusion_patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t last = text.rfind('\n');
    const std::string_view path = last == std::string_view::npos ? text : text.substr(last + 1);
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    if (last != std::string_view::npos) {
        std::string_view rest = text.substr(0, last);
        while (true) {
            const std::size_t end = rest.find('\n');
            lines.push_back(std::string(rest.substr(0, end)));
            if (end == std::string_view::npos)
                break;
            rest = rest.substr(end + 1);
        }
    }
    const tarvex::ExclusionPatterns patterns = tarvex::ExclusionPatterns::from_lines(lines);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    (void)patterns.excludes(name, path);
    return 0;
}
