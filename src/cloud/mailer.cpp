/*
 * Queues messages in memory and delivers them one at a time from a worker thread, which composes
 * the headers and body and hands them to libcurl. Callers and the worker share the queue, the stop
 * flag and the two counters under one mutex, which is released while a message is being delivered.
 * Failed deliveries are logged and counted, not retried.
 */
#include "cloud/mailer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

#include "tools/log.h"

namespace tarvex {
namespace {

constexpr std::size_t kMaxQueued = 1000;

// A line break in a header value would end that header and begin another, so each CR or LF becomes
// a space.
std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    return text;
}

struct Upload {
    std::string data;
    std::size_t offset = 0;
};

// libcurl calls this repeatedly for the message text; `offset` carries the position between calls.
// With 20 bytes and a 16-byte buffer it returns 16, then 4, then 0, which tells libcurl the upload
// is complete.
std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->data.size() - upload->offset);
    std::memcpy(buffer, upload->data.data() + upload->offset, n);
    upload->offset += n;
    return n;
}

}  // namespace

bool is_mail_address(const std::string& text) {
    if (text.empty() || text.size() > 254 || std::count(text.begin(), text.end(), '@') != 1)
        return false;
    const std::size_t at = text.find('@');
    // Rejects "@host" and "name@".
    if (at == 0 || at + 1 == text.size())
        return false;
    // The unsigned parameter matters: bytes above 127, as in UTF-8 names, would be negative in a
    // signed char and be refused as blanks. Commas and semicolons are refused because they
    // separate addresses in a header.
    return std::none_of(text.begin(), text.end(), [](unsigned char c) {
        return c <= ' ' || c == '<' || c == '>' || c == ',' || c == ';' || c == '"' || c == 127;
    });
}

Mailer::Mailer(std::string smtp_url, std::string from)
    : smtp_url_(std::move(smtp_url)), from_(std::move(from)), thread_([this] { run(); }) {}

Mailer::~Mailer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the worker cannot test the flag, miss the notification and
        // then sleep for good.
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Mailer::send(std::vector<std::string> recipients, std::string subject, std::string body) {
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= kMaxQueued) {
            // A dropped message counts as failed; the caller gets no other sign of it.
            ++failed_;
            return;
        }
        queue_.push_back({std::move(recipients), std::move(subject), std::move(body)});
    }
    wake_.notify_one();
}

std::size_t Mailer::sent_count() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

std::size_t Mailer::failed_count() const {
    std::lock_guard lock(mutex_);
    return failed_;
}

void Mailer::run() {
    for (;;) {
        Message message;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Stopping is checked before the queue, so messages still waiting are discarded.
            if (stopping_)
                return;
            message = std::move(queue_.front());
            queue_.pop_front();
        }
        bool ok = false;
        // An exception leaving the thread's function would end the whole process.
        try {
            ok = deliver(message);
        } catch (const std::exception& e) {
            TX_LOG_ERROR("Mail failed", std::string(e.what()));
        }
        std::lock_guard lock(mutex_);
        ++(ok ? sent_ : failed_);
    }
}

bool Mailer::deliver(const Message& message) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return false;
    curl_slist* raw_recipients = nullptr;
    for (const std::string& to : message.recipients)
        raw_recipients = curl_slist_append(raw_recipients, ("<" + to + ">").c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(raw_recipients,
                                                                           &curl_slist_free_all);

    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    std::string to_header;
    for (const std::string& to : message.recipients)
        to_header += (to_header.empty() ? "" : ", ") + to;
    Upload upload;
    upload.data = "Date: " + std::string(date) + "\r\nFrom: " + from_ + "\r\nTo: " + to_header +
                  "\r\nSubject: " + one_line(message.subject) +
                  "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n";
    for (const char c : message.body) {
        // Mail lines end in CRLF: "a\nb" becomes "a\r\nb", while an existing "\r\n" stays as it
        // is. At the first body character, back() is the newline that closes the headers.
        if (c == '\n' && (upload.data.empty() || upload.data.back() != '\r'))
            upload.data += '\r';
        upload.data += c;
    }
    upload.data += "\r\n";

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, smtp_url_.c_str());
    curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + from_ + ">").c_str());
    // libcurl copies the string options, but it keeps only pointers to this list and to `upload`,
    // so both must outlive the transfer.
    curl_easy_setopt(h, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    // Also bounds how long the destructor can wait in join() for a transfer under way.
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its time-outs, which is unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        TX_LOG_ERROR("Mail failed", std::string(curl_easy_strerror(rc)));
        return false;
    }
    return true;
}

}  // namespace tarvex
