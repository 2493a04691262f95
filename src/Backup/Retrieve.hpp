// Snapshot retrieval: the requests of the backup host protocol, the download of one resource into
// the store, and the snapshot of one instance (sitemap, missing resources, sitemap file last).
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

#include "Backup/Constants.hpp"
#include "Backup/Http.hpp"
#include "Backup/Types.hpp"

namespace Backup {

namespace Retrieve {
// The retrieval's context: the logger and the store root, fixed for the program's life, the
// progress that the snapshot's bodies must keep, and how long one snapshot may run: the period
// of the maintenance cycle (tests shorten the limits).
struct Context {
    Logger contextLogger;
    std::string contextDbRootDir;
    BodyLimits contextBodyLimits{};
    std::chrono::microseconds contextTimeLimit = std::chrono::seconds(backupInterval);
};
}  // namespace Retrieve

// A snapshot that ran for its whole time limit: the transfer under way was cut, those left were
// not tried, and no sitemap file was written, so the instance stays due; the resources stored so
// far stay, and the next snapshot does not fetch them again. The description says how many
// resources were left ("snapshot inachevé au bout de 4 h : 37 ressources non récupérées").
class SnapshotTimeLimit : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view siteMapPath = "/sitemap.json";
inline constexpr std::string_view protocolVersion = "2";

// backupHostPrefix, "/", the instance name, then the path: joined as bytes, nothing escaped.
Bytes backupHostPath(const Bytes& instance, const InstanceConf& conf, const Bytes& path);
// "backup_auth_key=<token>; backup_protocol_version=2".
Bytes authCookie(const InstanceConf& conf);
// A GET of the path on the instance's backup host, with the Cookie, through the instance proxy.
HttpRequest backupHostRequest(const InstanceConf& conf, const Bytes& path);
// A GET of an absolute http or https URL, without the program's cookie, through the instance
// proxy. Throws HttpFailure (invalid URL, naming the URL and the reason) when it does not parse.
HttpRequest externalRequest(const InstanceConf& conf, const Bytes& url);

// The status record of an answer: Status {statusCode = 404, statusMessage = "Not Found"}.
std::string statusText(const HttpResponseHead& head);

// Writes the description of an HTTP client failure as one line on standard output.
void printHttpFailure(const HttpFailure& failure);

// Streams the body of the final response into the file at `path`, whatever the status. The body
// goes to a temporary file ("download-<process>-<counter>") in the folder ".partial" beside the
// folder of `path` (instances/<instance>/.partial, made private when missing), created once the
// response head has arrived, and is renamed to `path` only when it arrived whole; a failed
// transfer leaves no temporary file and does not touch `path`. What a killed program left there
// goes at the next start (removeLeftovers), and again before each snapshot. An HTTP client
// failure is written by printHttpFailure and the call returns normally; every other failure
// leaves it.
void downloadResource(ConnectionManager& manager, const HttpRequest& request, const std::string& path);

// Takes one snapshot of the instance: see the log lines in Retrieve.cpp. Returns normally after
// writing the sitemap file, and also after a sitemap status other than 200 or a sitemap that does
// not decode (then nothing is written); every other failure leaves it, SnapshotTimeLimit among
// them once the snapshot has run for `contextTimeLimit`.
void snapshotInstance(const Bytes& instance, const InstanceConf& conf, const Retrieve::Context& ctx);

}  // namespace Backup
