// The page's WebSocket messages (one JSON text a line) on one connection of a
// signed-in client, through the stream channel's check and dispatch, and the
// connection's clean-up at the end.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "apis/api_registry.h"
#include "fuzz_environment.h"
#include "server/websocket_handler.h"

namespace {

// Takes frames and drops them; the dispatch is what is under test.
class DiscardingConnection : public tarvex::SocketConnection {
  public:
    bool send_text(std::string frame) override { return !frame.empty(); }
    bool send_data(std::string_view bytes) override { return !bytes.empty(); }
    void request_close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    tarvex::fuzz::FuzzEnvironment::get();
    auto api = std::make_shared<tarvex::ApiOverHttp>("fuzz", "fuzz-agent");
    api->set_user_token("fuzztoken");
    tarvex::apiInstances.put("fuzz", api);

    tarvex::WebSocketHandler handler(tarvex::ClientIdentity{"127.0.0.1", "fuzz", "fuzztoken"},
                                     std::make_shared<DiscardingConnection>());
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string message(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!handler.on_message(message))
            break;
    }
    handler.on_closed();
    tarvex::apiInstances.clear();
    return 0;
}
