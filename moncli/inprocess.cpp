#include <utility>

#include "monserver/database.h"
#include "monserver/server.h"
#include "moncli/transport.h"

namespace moncli {
namespace {

class InProcessTransport final : public Transport {
public:
    InProcessTransport(std::unique_ptr<monserver::Server> server, std::string dbPath)
        : server_(std::move(server)), dbPath_(std::move(dbPath)), user_(monserver::currentUser()) {}

    Exchange exchange(const std::string &envelope) override {
        monserver::Reply reply = server_->answer(envelope, user_);
        return Exchange{kSoapOk, std::move(reply.envelope), {}, reply.isFault()};
    }
    // Straight from the server: no envelope written and read back.
    std::optional<Exchange> eventIds(std::list<std::string> &ids) override {
        std::list<std::string> read;
        monserver::Reply reply = server_->eventIds(user_, [&](std::string_view id) { read.emplace_back(id); });
        if (!reply.isFault()) ids.splice(ids.end(), read);
        return Exchange{kSoapOk, std::move(reply.envelope), {}, reply.isFault()};
    }
    std::string describe() const override { return "database " + dbPath_; }

private:
    std::unique_ptr<monserver::Server> server_;
    std::string dbPath_;
    std::string user_;
};

}  // namespace

std::unique_ptr<Transport> openInProcess(const std::string &dbPath, std::size_t maxAnswer,
                                         std::string &error) {
    monserver::Server::Options options;
    options.maxResponse = maxAnswer;
    std::unique_ptr<monserver::Server> server = monserver::Server::open(dbPath, options, error);
    if (!server) return nullptr;
    return std::make_unique<InProcessTransport>(std::move(server), dbPath);
}

}  // namespace moncli
