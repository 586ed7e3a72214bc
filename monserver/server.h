// The monitoring server's request handler over an event-server database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace monserver {

// An event-server database, opened read-only; open() checks that the file
// exists, is an SQLite database and holds the EVNTSERVER and USERS tables.
// Thread-safe: handle() may be called concurrently, and each call reads from
// one consistent snapshot. Nothing here ever writes the database.
class Server {
public:
    // Null with a reason in `error` when the database cannot be used.
    static std::unique_ptr<Server> open(const std::string &dbPath, std::string &error);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Answers one SOAP request envelope on behalf of `user`, the authenticated
    // user name. Always returns an envelope: a response or a Fault. A Query by
    // a user without the view permission gets Fault "soap:Client",
    // "NotAuthorized: ...". A CheckAccess answers whether the user holds the
    // right asked for. Database faults give "soap:Server".
    std::string handle(std::string_view requestEnvelope, std::string_view user);

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace monserver
