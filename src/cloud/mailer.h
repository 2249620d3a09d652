#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex {

// Sends mail through one SMTP server (libcurl) on a thread of its own, so
// that a slow or absent mail server never holds up a request. send() queues
// and returns at once; the queue is bounded and drops the newest message when
// full. The destructor stops the thread after the message it is sending and
// joins it. Any thread may call send() and sent_count().
class Mailer {
  public:
    // `smtp_url`: "smtp://host:port" (or smtps://); `from`: the sender address.
    Mailer(std::string smtp_url, std::string from);
    ~Mailer();

    Mailer(const Mailer&) = delete;
    Mailer& operator=(const Mailer&) = delete;

    void send(std::vector<std::string> recipients, std::string subject, std::string body);
    // Messages the server accepted so far, and those it did not.
    std::size_t sent_count() const;
    std::size_t failed_count() const;

  private:
    struct Message {
        std::vector<std::string> recipients;
        std::string subject;
        std::string body;
    };

    void run();
    bool deliver(const Message& message) const;

    const std::string smtp_url_;
    const std::string from_;
    mutable std::mutex mutex_;  // guards queue_, stopping_, sent_, failed_
    std::condition_variable wake_;
    std::deque<Message> queue_;
    bool stopping_ = false;
    std::size_t sent_ = 0;
    std::size_t failed_ = 0;
    std::thread thread_;  // last: started once everything else exists
};

// True for a plain mailbox address ("name@host"): one "@", no blanks, line
// breaks or angle brackets, at most 254 characters.
bool is_mail_address(const std::string& text);

}  // namespace tarvex
