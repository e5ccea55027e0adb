// The tunnel and the CLI service client over real HTTPS: the substitute
// server in this process serves TLS on 127.0.0.1 with a throwaway
// certificate, which the clients trust through their CA option, and the
// built program trusts through the system store of a private mount namespace.
#include "base/logger.h"
#include "base/process.h"
#include "cliservice/client.h"
#include "devserver/server.h"
#include "support/log_capture.h"
#include "support/namespaces.h"
#include "support/program_fixture.h"
#include "support/scoped.h"
#include "support/tls.h"
#include "tunnel/tools/registry.h"
#include "tunnel/tunnel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using base::Errc;
using support::LogCapture;

class Https : public ::testing::Test {
 protected:
  void startServer(int keepAliveSeconds) {
    devserver::Options o;
    o.tlsCert = cert_.certFile;
    o.tlsKey = cert_.keyFile;
    o.keepAliveSeconds = keepAliveSeconds;
    server_ = std::make_unique<devserver::Server>(o);
    auto started = server_->start();
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(server_->url().starts_with("https://127.0.0.1:"));
  }
  cliservice::Client client() const { return {server_->url(), "tok", cert_.certFile}; }

  // Runs a tunnel until the server has seen `polls` polls (bounded), then stops it.
  tunnel::TunnelStats runTunnel(LogCapture& logs, std::chrono::milliseconds period, std::size_t polls) {
    tunnel::TunnelOptions options;
    options.timings.idlePeriod = period;
    tunnel::Tunnel t(logs.logger(), client(), std::make_shared<tunnel::tools::Registry>(), options);
    {
      std::jthread loop([&](std::stop_token stop) { (void)t.run(stop); });
      EXPECT_TRUE(server_->waitForRequests("/tunnel/poll", polls, 30s));
    }
    return t.stats();
  }

  support::TempDir dir_{"ta-https"};
  support::TestCertificate cert_ = support::makeSelfSignedCertificate(dir_.path());
  std::unique_ptr<devserver::Server> server_;
};

TEST_F(Https, TwentyPollsOfTheTunnelShareOneHandshake) {
  startServer(30);
  LogCapture logs;
  auto stats = runTunnel(logs, 50ms, 20);
  // The first poll asks for the tool catalogue too: same connection.
  EXPECT_FALSE(server_->requests().empty());
  EXPECT_EQ(server_->handshakes(), 1);
  EXPECT_EQ(server_->connections(), 1);
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(logs.complaints(), std::vector<std::string>{});
}

TEST_F(Https, AServerClosingIdleConnectionsIsReconnectedQuietly) {
  startServer(1);  // closes a connection idle for a second; the tunnel polls every 1.5 s
  LogCapture logs;
  auto stats = runTunnel(logs, 1500ms, 3);
  EXPECT_GE(server_->handshakes(), 3);
  EXPECT_EQ(server_->handshakes(), server_->connections());
  EXPECT_EQ(stats.errors, 0);
  EXPECT_EQ(logs.complaints(), std::vector<std::string>{});
}

TEST_F(Https, CancellationAndDeadlineEndAHangingPollAndItsConnection) {
  startServer(30);
  auto c = client();
  ASSERT_TRUE(c.poll(""));
  server_->setTunnelFault("poll", "hang");

  std::stop_source stop;
  std::jthread canceller([&] {
    if (server_->waitForRequests("/tunnel/poll", 2, 10s)) stop.request_stop();
  });
  auto cancelled = c.poll("", stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, Errc::cancelled) << cancelled.error().message;

  auto late = c.poll("", {}, base::Deadline::after(300ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().code, Errc::timedOut) << late.error().message;

  // Both abandoned exchanges closed their connections: the next poll, once
  // the server answers again, goes over a new one.
  server_->setTunnelFault("poll", "");
  auto next = c.poll("", {}, base::Deadline::after(10s));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_EQ(server_->handshakes(), 3);
}

TEST_F(Https, TheServerCertificateIsVerified) {
  startServer(30);
  support::TempDir other{"ta-https"};
  auto otherCert = support::makeSelfSignedCertificate(other.path());
  struct Case {
    const char* name;
    std::string caFile;
  };
  const Case cases[] = {{"the system store", ""}, {"another certificate", otherCert.certFile}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    cliservice::Client c(server_->url(), "tok", tc.caFile);
    auto r = c.poll("", {}, base::Deadline::after(10s));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::network);
    EXPECT_NE(r.error().message.find("certificate"), std::string::npos) << r.error().message;
  }
  EXPECT_TRUE(server_->requests().empty());
}

// `tunnel connect` as a user runs it: the certificate verified against the
// system store (here one holding only the throwaway certificate, mounted for
// the program alone), and its polls on one connection.
class HttpsProgram : public e2e::ProgramTest {};

TEST_F(HttpsProgram, TunnelConnectKeepsOneVerifiedConnection) {
  if (!support::mountNamespacesWork()) GTEST_SKIP() << "no mount namespaces here";
  auto cert = support::makeSelfSignedCertificate(root_);
  std::filesystem::path store = root_ / "store";
  std::filesystem::create_directories(store);
  std::filesystem::copy_file(cert.certFile, store / "ca-certificates.crt");
  devserver::Options o;
  o.tlsCert = cert.certFile;
  o.tlsKey = cert.keyFile;
  o.keepAliveSeconds = 30;  // longer than the 5 s between polls, as production servers keep them
  devserver::Server server(o);
  ASSERT_TRUE(server.start());
  e2e::writeFile(configFile(),
                 "current-instance: local\n"
                 "instances:\n"
                 "    local:\n"
                 "        url: " +
                     server.url() +
                     "\n"
                     "        cli_token: tok\n"
                     "        api_endpoint: " +
                     server.url() + "\n");

  std::vector<std::string> argv = support::unshareArgv();
  argv[0] = base::findProgram(argv[0]);
  argv.insert(argv.end(), {"sh", "-c", "mkdir -p /etc/ssl/certs && mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                           store.string(), e2e::binaryPath(), "tunnel", "connect"});
  e2e::Background bg(e2e::Background::Program{argv}, cleanEnv(), root_);
  // The first poll goes at once, the second 5 s later.
  EXPECT_TRUE(server.waitForRequests("/tunnel/poll", 2, 20s)) << bg.err();
  bg.signal(SIGINT);
  EXPECT_EQ(bg.wait(5s), 0) << bg.err();
  EXPECT_EQ(server.handshakes(), 1);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(bg.err().find("level=WARN"), std::string::npos) << bg.err();
}

}  // namespace
