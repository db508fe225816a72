#pragma once

// A real HTTPS server for tests, with certificates made at test time.
//
//   TestPki pki = make_test_pki(dir.path(), "127.29.41.7");
//   HttpsServer server("127.29.41.7", 16443, root, pki.leaf_cert, pki.leaf_key);
//   ... the client trusts pki.ca_cert ...
//   server.requests();  // what reached it

#include <string>
#include <sys/types.h>
#include <vector>

namespace testing_support {

struct TestPki {
    std::string ca_cert;   // PEM of the CA that signed the leaf
    std::string leaf_cert; // for IP:<ip>, DNS:localhost, DNS:<ip>
    std::string leaf_key;
};

// A fresh CA and a leaf certificate signed by it, as files under `dir`
// (names begin with `name`). Uses the openssl program; throws on failure.
TestPki make_test_pki(const std::string& dir, const std::string& name, const std::string& ip);

struct HttpRequest {
    std::string method, path, user_agent, pragma;
};

// Serves the files under `root` over TLS from a child process (see
// https_server.py); ready when constructed, stopped by the destructor.
// `plain` serves HTTP without TLS instead, for clients that must refuse it.
class HttpsServer {
public:
    HttpsServer(const std::string& address, int port, const std::string& root,
                const std::string& cert, const std::string& key, bool plain = false);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::vector<HttpRequest> requests() const;

private:
    pid_t pid_ = -1;
    std::string log_path_;
};

} // namespace testing_support
