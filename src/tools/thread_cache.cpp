#include "tools/thread_cache.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

namespace tarvex {
namespace {

constexpr const char* kVariable = "GLIBC_TUNABLES";
constexpr std::string_view kCacheCount = "glibc.malloc.tcache_count=";
constexpr std::string_view kCacheOff = "glibc.malloc.tcache_count=0";
// Set by the restart for the restarted process: empty when GLIBC_TUNABLES
// was unset, else "=" and its value.
constexpr const char* kBeforeRestart = "TARVEX_TUNABLES_BEFORE";

void set_variable(const std::optional<std::string>& value) {
    if (value)
        ::setenv(kVariable, value->c_str(), 1);
    else
        ::unsetenv(kVariable);
}

}  // namespace

std::optional<std::string> tunables_without_thread_cache(const char* current) {
    const std::string_view value = current ? current : "";
    if (value.find(kCacheCount) != std::string_view::npos)
        return std::nullopt;
    std::string result(value);
    if (!result.empty())
        result += ':';
    result += kCacheOff;
    return result;
}

void restart_without_thread_cache(char** argv) {
    if (const char* before = std::getenv(kBeforeRestart)) {
        const std::string_view text = before;
        const std::optional<std::string> value =
            text.empty() ? std::nullopt : std::optional<std::string>(text.substr(1));
        ::unsetenv(kBeforeRestart);
        set_variable(value);
        return;
    }
    const char* current = std::getenv(kVariable);
    const std::optional<std::string> tunables = tunables_without_thread_cache(current);
    if (!tunables)
        return;
    // The file itself rather than /proc/self/exe, whose name would become the
    // process's name.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return;
    // A new environment for the restart, so that ours stays as it was should
    // execve() fail.
    const std::string prefix = std::string(kVariable) + "=";
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry)
        if (!std::string_view(*entry).starts_with(prefix))
            entries.emplace_back(*entry);
    entries.push_back(prefix + *tunables);
    entries.push_back(std::string(kBeforeRestart) + "=" + (current ? "=" + std::string(current) : ""));
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    ::execve(self.c_str(), argv, envp.data());
    // Not restarted: run on as we are.
}

}  // namespace tarvex
