#include "Backup/Http.hpp"
#include "support/LocalBackupHost.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <zlib.h>

using namespace Backup;
using Backup::Test::HostRoute;
using Backup::Test::LocalBackupHost;
using Backup::Test::ScopedEnv;

namespace {

constexpr const char* token = "s3cr3t-T0KEN-value";

// No proxy of the environment leaks into a test unless it sets one.
struct NoEnvProxy {
    ScopedEnv a{"http_proxy", std::nullopt}, b{"https_proxy", std::nullopt}, c{"no_proxy", std::nullopt},
        d{"HTTP_PROXY", std::nullopt}, e{"HTTPS_PROXY", std::nullopt}, f{"NO_PROXY", std::nullopt},
        g{"ALL_PROXY", std::nullopt}, h{"all_proxy", std::nullopt};
};

HttpRequest requestTo(const LocalBackupHost& host, const std::string& path, bool secure = false) {
    HttpRequest r;
    r.requestSecure = secure;
    r.requestHost = "127.0.0.1";
    r.requestPort = secure ? host.tlsPort() : host.port();
    r.requestPath = path;
    r.requestCookie = std::string("backup_auth_key=") + token + "; backup_protocol_version=2";
    return r;
}

[[maybe_unused]] std::string gzipBytes(const std::string& data) {
    z_stream zs{};
    deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

class HttpTest : public ::testing::Test {
protected:
    NoEnvProxy noProxy;
    LocalBackupHost host;
};

}  // namespace

TEST_F(HttpTest, SendsTheRequestLineAndOnlyItsOwnHeaders) {
    host.setRoute("/abc/sitemap.json", {.body = "[]"});
    ConnectionManager manager;
    HttpResponse r = fetchWholeBody(manager, requestTo(host, "abc/sitemap.json"));
    EXPECT_EQ(r.responseHead.statusCode, 200);
    EXPECT_EQ(r.responseBody, "[]");
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].target, "/abc/sitemap.json");
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(host.port())},
        {"Accept-Encoding", "gzip"},
        {"Cookie", std::string("backup_auth_key=") + token + "; backup_protocol_version=2"}};
    EXPECT_EQ(reqs[0].headers, expected);
}

TEST_F(HttpTest, KeepsTheConnectionBetweenRequestsOfOneManager) {
    host.setRoute("/a", {.body = "a"});
    host.setRoute("/b", {.body = "b", .chunked = true});
    host.setRoute("/c", {.status = 404, .reason = "Not Found", .body = "c"});
    ConnectionManager manager;
    for (const char* p : {"/a", "/b", "/c", "/a"}) fetchWholeBody(manager, requestTo(host, p));
    auto reqs = host.requests();
    ASSERT_EQ(reqs.size(), 4u);
    for (const auto& r : reqs) EXPECT_EQ(r.connection, reqs[0].connection) << r.target;
}
