/*
 * Creates a throwaway certificate authority and a leaf certificate with the openssl program, and
 * runs a Python HTTPS server, or a plain HTTP one, as a child process. The constructor blocks
 * until the child prints "ready" on the pipe that replaces its stdout, and the destructor ends the
 * child with SIGTERM and reaps it. requests() reads back the log the child writes, one
 * tab-separated request per line.
 */
#include "https_server.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "process.h"

namespace testing_support {

namespace {

void openssl(const std::vector<std::string>& args)
{
    // ZEVIREZ_OPENSSL is a build-time macro that becomes argv[0]; it must be a path because execv
    // does not search PATH.
    std::vector<std::string> argv{ZEVIREZ_OPENSSL};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_process(argv);
    // args[0] is the openssl subcommand, so an error reads like "openssl req failed: " followed by
    // its standard error.
    if (r.status != 0)
        throw std::runtime_error("openssl " + args[0] + " failed: " + r.err);
}

} // namespace

TestPki make_test_pki(const std::string& dir, const std::string& name, const std::string& ip)
{
    // For example, dir "/tmp/x" and name "srv" give /tmp/x/srv-ca.pem, srv-leaf.pem and
    // srv-leaf.key, with the CA key, the request and the extension file beside them.
    const std::string base = dir + "/" + name;
    TestPki pki{base + "-ca.pem", base + "-leaf.pem", base + "-leaf.key"};
    const std::string ca_key = base + "-ca.key", csr = base + "-leaf.csr",
                      extensions = base + "-leaf.ext";
    // Options for an unencrypted P-256 key made along with each request; they go after "req -x509"
    // for the CA and after "req" for the leaf request.
    const std::vector<std::string> ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};
    // A self-signed certificate valid for two days, marked as a CA with key-signing usage so it
    // can sign the leaf.
    std::vector<std::string> ca = {"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " test CA",
                                   "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                                   "keyUsage=critical,keyCertSign,cRLSign", "-keyout", ca_key,
                                   "-out", pki.ca_cert};
    ca.insert(ca.begin() + 2, ec_key.begin(), ec_key.end());
    openssl(ca);
    std::vector<std::string> request = {"req", "-subj", "/CN=" + ip, "-keyout", pki.leaf_key,
                                        "-out", csr};
    request.insert(request.begin() + 1, ec_key.begin(), ec_key.end());
    openssl(request);
    // The address also as a DNS name: wine's TLS client matches DNS names only.
    write_file(extensions, "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n"
                           "subjectAltName=IP:" + ip + ",DNS:localhost,DNS:" + ip + "\n");
    // Signs the leaf request with the CA key and adds the extension file's entries;
    // -CAcreateserial writes a serial file next to the CA certificate.
    openssl({"x509", "-req", "-days", "2", "-in", csr, "-CA", pki.ca_cert, "-CAkey", ca_key,
             "-CAcreateserial", "-extfile", extensions, "-out", pki.leaf_cert});
    return pki;
}

HttpsServer::HttpsServer(const std::string& address, int port, const std::string& root,
                         const std::string& cert, const std::string& key, bool plain)
    : log_path_(root + (plain ? ".plain.log" : ".log"))
{
    // Creates or empties the log so requests() reports only what this server received.
    write_file(log_path_, std::string());
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {
        ZEVIREZ_PYTHON, source_dir() + "/tests/support/https_server.py", "--address", address,
        "--port", std::to_string(port), "--cert", cert, "--key", key, "--root", root,
        "--log", log_path_};
    if (plain)
        args.push_back("--plain");
    pid_ = fork();
    // In the child only stdout goes to the pipe, and stderr stays inherited from the test.
    if (pid_ == 0) {
        // A test that dies must not leave its server holding the address.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // 127 is used when exec fails; the parent then sees end of file on the pipe and throws.
        _exit(127);
    }
    // With the parent's write end closed, read returns 0 once the child exits or closes stdout, so
    // a server that dies early fails at once instead of at the deadline.
    close(out[1]);
    // Wait for "ready": the server has bound its address and loaded its certificate.
    std::string said;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Output may arrive in pieces, so the text gathered so far is searched again after each read.
    while (said.find("ready\n") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd fd{out[0], POLLIN, 0};
        char buffer[256];
        ssize_t got = 0;
        // A passed deadline, a poll timeout or error, or read end of file or error ends the wait.
        // The child is killed and reaped before throwing, because the destructor does not run
        // after a constructor throws.
        if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0 ||
            (got = read(out[0], buffer, sizeof buffer)) <= 0) {
            close(out[0]);
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            throw std::runtime_error("the HTTPS test server did not start on " + address + ":" +
                                     std::to_string(port));
        }
        said.append(buffer, size_t(got));
    }
    close(out[0]);
}

HttpsServer::~HttpsServer()
{
    // Waiting for the child means it has ended before the object is gone, and it leaves no zombie.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
}

std::vector<HttpRequest> HttpsServer::requests() const
{
    std::vector<HttpRequest> requests;
    std::ifstream log(log_path_);
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream fields(line);
        HttpRequest r;
        std::getline(fields, r.method, '\t');
        std::getline(fields, r.path, '\t');
        std::getline(fields, r.user_agent, '\t');
        std::getline(fields, r.pragma, '\t');
        requests.push_back(r);
    }
    return requests;
}

} // namespace testing_support
