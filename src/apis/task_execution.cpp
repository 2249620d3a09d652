#include "apis/task_execution.h"
#include "apis/private_file.h"

#include "consts/consts.h"
#include "tools/log.h"
#include "tools/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tarvex {

namespace fs = std::filesystem;

namespace {

using Json = nlohmann::ordered_json;

const std::string CRLF = "\r\n";

#ifdef _WIN32
const std::string kJoiner = "&";
#else
// With this joiner a failing command stops the rest: in `cd app && make`, make does not run when
// cd fails.
const std::string kJoiner = " && ";
#endif

// Strict about type: a number or null reads as "", just like a missing field.
std::string text_field(const Json& record, const char* key) {
    if (!record.is_object())
        return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string join(const std::vector<std::string>& parts, const std::string& with) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += with;
        out += parts[i];
    }
    return out;
}

std::string trim_blank(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    const auto first = text.find_first_not_of(blanks);
    // An all-blank text must return here, since substr throws when it starts at npos. Otherwise "
    // ls \n" has first 2 and last 3, so two characters are kept: "ls".
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// One run's copy of a task script, removed when the run is done with it.
// Each run has its own file: runs of same-named tasks (two teams on one web
// host) must never send each other's script. Scripts may hold secrets: the
// folder and the file are the owner's only.
class PrivateScriptFile {
  public:
    // A constructor that throws never gets its destructor run, so each failure after the file
    // exists has to unlink it here.
    PrivateScriptFile(const fs::path& folder, const std::string& text) {
        // make_private_folder sets the mode only of folders it makes; the chmod after it also
        // narrows one that was already there.
        make_private_folder(folder.string());
        ::chmod(folder.c_str(), 0700);
        // mkostemp replaces the six X in place, so the pattern must be a writable string ending in
        // them; afterwards it holds the real path.
        std::string pattern = (folder / "script-XXXXXX").string();
        // mkstemp creates the file 0600, with a name no other run holds.
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), pattern);
        path_ = pattern;
        std::size_t done = 0;
        // write may take fewer bytes than offered. Of 10000 bytes, a first call that takes 4096
        // leaves `done` at 4096, and the next one offers 5904. An empty text skips the loop and
        // leaves an empty file.
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                // Saved first, because close and unlink may overwrite errno.
                const int err = errno;
                ::close(fd);
                ::unlink(path_.c_str());
                throw std::system_error(err, std::generic_category(), path_);
            }
            done += static_cast<std::size_t>(n);
        }
        // Some file systems report a failed write only at close, so an error here also means that
        // the script may be incomplete.
        if (::close(fd) != 0) {
            const int err = errno;
            ::unlink(path_.c_str());
            throw std::system_error(err, std::generic_category(), path_);
        }
    }
    ~PrivateScriptFile() { ::unlink(path_.c_str()); }
    // Not copyable: two objects with one path would let the first destructor remove the file while
    // the other still needs it.
    PrivateScriptFile(const PrivateScriptFile&) = delete;
    PrivateScriptFile& operator=(const PrivateScriptFile&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace

std::string task_script_name(const std::string& taskKey) {
    return get_key(taskKey) + ".sh";
}

std::string execTask(const std::string& taskKey, const Json& taskObj,
                     const std::vector<std::string>& taskCmds, SSHClient& client, bool output,
                     bool isCommandMode, const std::string& themeType) {
    std::string written;
    // Writes to the stream and the returned text together, so the two stay equal. What the shell
    // prints in answer to send_to_channel does not pass through here and is not in the result.
    auto write = [&](const std::string& text) {
        client.onChannelString(text);
        written += text;
    };
    const std::string serverKey = client.serverKey().value_or("");

    if (!taskObj.is_object() || taskObj.empty()) {
        write(CRLF + "No such task defined: " + taskKey + CRLF);
        return written;
    }
    const std::string header =
        CRLF + CRLF +
        colorizeText("Task: " + taskKey + " @" + serverKey, "cyan", themeType == "dark" ? "gray" : "white") +
        CRLF;

    const std::string interaction = text_field(taskObj, "interaction");
    // Decided before the check of `taskCmds`, so a transfer task needs no commands.
    if (interaction == "upload" || interaction == "download") {
        const bool up = interaction == "upload";
        if (output)
            write(header);
        const std::string source = text_field(taskObj, "source");
        const std::string destination = text_field(taskObj, "destination");
        // Written even when `output` is false, like the other messages about an unusable task.
        if (source.empty() || destination.empty()) {
            write(CRLF + "No source or destination defined: " + text_field(taskObj, "name") + CRLF);
            return written;
        }
        std::optional<std::string> excludes;
        if (auto it = taskObj.find("excludes"); it != taskObj.end() && it->is_string())
            excludes = it->get<std::string>();
        const TransferResult result = up ? client.upload(source, destination, excludes)
                                         : client.download(source, destination, excludes);
        if (output) {
            if (result.errinfo)
                write(CRLF + colorizeText(*result.errinfo, "red") + CRLF);
            // Also written after an error, with the count and size the result carries, or 0 when
            // it has none.
            write(CRLF + (up ? "Uploaded " : "Downloaded ") + std::to_string(result.count.value_or(0)) +
                  " file(s). " + convert_bytes(static_cast<double>(result.size.value_or(0))) + " transfered" +
                  CRLF);
        }
        return written;
    }

    if (taskCmds.empty()) {
        write(CRLF + "No commands defined: " + taskKey + CRLF);
        return written;
    }

    const std::string runmode = text_field(taskObj, "runmode");
    if (output && runmode != "script" && !isCommandMode)
        write(header);

    auto run_beside = [&](const std::string& command) {
        if (auto text = client.execute_command(command))
            write(*text);
    };

    // The end of `runmode` selects the form. With "cd /srv" and "ls", a mode ending in "join"
    // gives `cd /srv && ls` where kJoiner is " && "; other batch modes put each command on its own
    // line.
    if (runmode.starts_with("batch")) {
        std::string block = join(taskCmds, runmode.ends_with("join") ? kJoiner : "\n");
        // These are the bracketed paste markers: a shell that supports them takes the block as one
        // paste and does not run it at each inner newline. The newline sent after the end marker
        // submits it. A single command has no joining newline, so it goes without markers.
        if (taskCmds.size() > 1 && runmode.ends_with("escape"))
            block = "\x1b[200~" + block + "\x1b[201~";
        // Dumped as JSON so that newlines and escape characters are escaped and the entry stays on
        // one line.
        TX_LOG_INFO("execTask", serverKey, Json(block).dump());
        if (isCommandMode)
            run_beside(block);
        else
            client.send_to_channel(block + "\n", false);
    } else if (runmode == "script") {
        const std::string remote = "~/.tarvex/cache/" + task_script_name(taskKey);
        TransferResult placed;
        {
            // The inner scope removes the local copy as soon as the upload returns, before the
            // remote script is run; `placed` is declared outside to outlive it.
            const PrivateScriptFile local(fs::path(data_dir()) / "localcache", join(taskCmds, "\n"));
            placed = client.upload_file(local.path(), remote);
        }
        // Goes on only when exactly one non-empty file arrived. Otherwise a script left under this
        // name by an earlier run could be sourced instead.
        if (placed.count.value_or(0) != 1 || placed.size.value_or(0) <= 0)
            return written;
        TX_LOG_INFO("execTask", serverKey, taskKey);
        // Made executable before it is sourced, so that the two cannot race.
        client.execute_command("chmod +x " + remote);
        // Sourcing runs the script in the receiving shell itself, so in the interactive case its
        // `cd` and variable changes stay in effect afterwards.
        const std::string source = "source " + remote;
        if (isCommandMode)
            run_beside(source);
        else
            client.send_to_channel(source + "\n", false);
    } else {
        TX_LOG_INFO("execTask", serverKey, Json(taskCmds).dump());
        // Queued commands are paced kQueuePause apart on a clock started
        // here: a pause that oversleeps (often, on a loaded machine) is made
        // up by the next one instead of adding up over a long task. After a
        // longer stall (a reconnection in send_to_channel) the clock starts
        // afresh with a whole pause.
        using Clock = std::chrono::steady_clock;
        constexpr std::chrono::milliseconds kQueuePause{10};
        auto next = Clock::now();
        for (const auto& command : taskCmds) {
            const std::string line = trim_blank(command) + "\n";
            // Blank commands and those starting with "#" are not sent in this mode: "  # note " is
            // trimmed to "# note" and skipped.
            if (line == "\n" || line.starts_with('#'))
                continue;
            if (isCommandMode) {
                run_beside(line);
            } else {
                client.send_to_channel(line, false);
                const auto now = Clock::now();
                // With `next` at 10 ms and a wake-up at 14, the lag is 4, so `next` becomes 20 and
                // the sleep lasts about 6 ms. If a send ends at 250 with `next` at 20, the lag of
                // 230 exceeds the pause and `next` becomes 260.
                next = now - next > kQueuePause ? now + kQueuePause : next + kQueuePause;
                std::this_thread::sleep_until(next);
            }
        }
    }
    return written;
}

bool is_transfer_task(const Json& taskObj) {
    const std::string interaction = text_field(taskObj, "interaction");
    return interaction == "upload" || interaction == "download";
}

Json transfer_task_within(const Json& taskObj, const TransferRoot& root) {
    if (!is_transfer_task(taskObj))
        return taskObj;
    const std::string interaction = text_field(taskObj, "interaction");
    const char* local = interaction == "upload" ? "source" : "destination";
    const std::string path = text_field(taskObj, local);
    if (path.empty())
        return taskObj;  // execTask answers that it is missing
    Json task = taskObj;
    task[local] = root.resolve(path);
    return task;
}

// Steps a:[1], b:[2], a:[3,1] become a:[1,3,1], b:[2]: repeated tasks are kept, since each may be
// meant to run again at its place. Null steps give an empty array.
Json merge_steps(const Json& steps) {
    Json merged = Json::array();
    if (steps.is_null())
        return merged;
    for (const auto& step : steps) {
        if (!step.is_object() || !step.contains("target") || !step.contains("tasks") ||
            !step["tasks"].is_array())
            throw std::invalid_argument("A pipeline step needs a target and tasks");
        const Json& target = step["target"];
        // Targets are compared as JSON values, so the text "5" and the number 5 stay separate. The
        // linear search keeps the order of first appearance.
        auto it =
            std::find_if(merged.begin(), merged.end(), [&](const Json& m) { return m["target"] == target; });
        if (it == merged.end()) {
            merged.push_back(Json{{"target", target}, {"tasks", Json::array()}});
            // push_back may move the array's elements and invalidate `it`, so the iterator is
            // taken anew.
            it = merged.end() - 1;
        }
        for (const auto& task : step["tasks"])
            (*it)["tasks"].push_back(task);
    }
    return merged;
}

}  // namespace tarvex
