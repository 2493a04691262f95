#include "Backup/Retrieve.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <span>
#include <string_view>
#include <vector>

#include "Backup/Console.hpp"
#include "Backup/DB.hpp"
#include "Backup/Index.hpp"
#include "Backup/Json.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Read.hpp"
#include "Backup/Time.hpp"

namespace Backup {

Bytes backupHostPath(const Bytes& instance, const InstanceConf& conf, const Bytes& path) {
    return conf.confBackupHost.backupHostPrefix + "/" + instance + path;
}

Bytes authCookie(const InstanceConf& conf) {
    return "backup_auth_key=" + conf.confAuthToken + "; backup_protocol_version=" + std::string(protocolVersion);
}

HttpRequest backupHostRequest(const InstanceConf& conf, const Bytes& path) {
    HttpRequest r;
    r.requestSecure = conf.confBackupHost.backupHostSecure;
    r.requestHost = conf.confBackupHost.backupHostDomain;
    r.requestPort = conf.confBackupHost.backupHostPort;
    r.requestPath = path;
    r.requestCookie = authCookie(conf);
    r.requestProxy = conf.confProxy;
    r.requestTimeout = defaultResponseTimeout;
    return r;
}

HttpRequest externalRequest(const InstanceConf& conf, const Bytes& url) {
    UrlParse parsed = parseAbsoluteUrl(url);
    if (!parsed.url) throw HttpFailure("URL invalide : " + bytesAsText(escapeControlBytes(url)) + " : " + parsed.refusal);
    const ParsedUrl& u = *parsed.url;
    HttpRequest r;
    r.requestSecure = u.urlSecure;
    r.requestHost = u.urlHost;
    r.requestPort = u.urlPort;
    r.requestPath = u.urlPath + u.urlQuery;
    if (u.urlHasUserInfo) {
        auto colon = u.urlUserInfo.find(':');
        r.requestBasicAuth = std::pair{percentDecode(std::string_view(u.urlUserInfo).substr(0, colon)),
                                       colon == Bytes::npos ? Bytes() : percentDecode(std::string_view(u.urlUserInfo).substr(colon + 1))};
    }
    r.requestProxy = conf.confProxy;
    r.requestTimeout = defaultResponseTimeout;
    return r;
}

std::string statusText(const HttpResponseHead& head) {
    return "Status {statusCode = " + std::to_string(head.statusCode) + ", statusMessage = " + quotedName(head.statusMessage) + "}";
}

void printHttpFailure(const HttpFailure& failure) { writeOutLine(failure.what()); }

namespace {

constexpr std::size_t fileBufferSize = 1 << 20;

// The folder of partial downloads beside a resources folder: ".partial" in the instance folder.
std::string partialFolderOf(const std::string& resourcesFolder) {
    return pathJoin(splitFolderAndName(resourcesFolder).first, partialDownloadsFolderName);
}

// The names of the resources folder (those beginning with "." left out, as listResourceFiles
// gives them), from one listing, held as a set, once the partial downloads that a killed
// program left are gone.
NameSet listStoredRemovingPartialFiles(const Bytes& instance, const Context& store) {
    // Transfers run one at a time on the maintenance thread of the one program that holds the
    // store, so a partial file found before a snapshot starts is a leftover, whatever its size.
    removePartialDownloads(partialFolderOf(resourcesDir(instance, store)));
    return listResourceFileSet(instance, store);
}

// Reads a sitemap text and keeps, in sitemap order, each resource whose etag is not among the
// stored names, as what its transfer needs: records of its etag, its source type (a byte:
// 0 internal, 1 external) and its URL. The etags are looked up a batch at a time: lookups in a
// large set wait on memory, and a batch waits once.
SiteMapScan resourcesToFetch(std::string_view text, const NameSet& stored, RecordArena& toFetch) {
    RecordArena pending;  // the same records, for the resources read since the last lookup
    std::size_t pendingCount = 0;
    const auto lookUp = [&] {
        std::string_view etags[KeyIndex::batch];
        std::size_t starts[KeyIndex::batch];
        std::size_t offset = 0;
        for (std::size_t i = 0; i < pendingCount; ++i) {
            starts[i] = offset;
            etags[i] = pending.stringAt(offset);
            pending.byteAt(offset);
            pending.stringAt(offset);
        }
        bool found[KeyIndex::batch];
        stored.containsEach(std::span<const std::string_view>(etags, pendingCount), found);
        for (std::size_t i = 0; i < pendingCount; ++i) {
            if (found[i]) continue;
            std::size_t at = starts[i];
            toFetch.appendString(pending.stringAt(at));
            toFetch.appendByte(pending.byteAt(at));
            toFetch.appendString(pending.stringAt(at));
        }
        pending.clear();
        pendingCount = 0;
    };
    const SiteMapScan scan = scanSiteMapText(text, [&](const SiteMapResourceView& r) {
        pending.appendString(r.resourceEtag);
        pending.appendByte(r.resourceSourceType == SourceType::InternalSource ? 0 : 1);
        pending.appendString(r.resourceUrl);
        if (++pendingCount == KeyIndex::batch) lookUp();
    });
    lookUp();
    return scan;
}

// The temporary file of one transfer, in the partial downloads folder (created, private, when
// missing). Renamed to the resource's file when whole; removed unless committed.
class PartialFile {
public:
    explicit PartialFile(const std::string& path) : path_(path) {
        static std::atomic<unsigned long> counter{0};
        const std::string folder = partialFolderOf(splitFolderAndName(path).first);
        bool folderMade = false;
        for (int attempt = 0; !file_; ++attempt) {
            temporary_ = pathJoin(folder, partialDownloadName(processId(), counter.fetch_add(1)));
            try {
                file_ = File::createNew(temporary_);
            } catch (const IOError& e) {
                if (e.code() == std::errc::no_such_file_or_directory && !folderMade) {
                    folderMade = true;
                    try {
                        createFolder(folder);
                    } catch (const IOError& f) {
                        throw IOError(f.code(), "openBinaryFile", path_);
                    }
                    continue;
                }
                if (e.code() != std::errc::file_exists || attempt > 100) throw IOError(e.code(), "openBinaryFile", path_);
            }
        }
        buffer_.reserve(fileBufferSize);
    }
    ~PartialFile() {
        file_.reset();
        if (committed_) return;
        try {
            removeFile(temporary_);
        } catch (const IOError&) {
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write(std::string_view piece) {
        if (buffer_.size() + piece.size() > fileBufferSize) flush();
        if (piece.size() >= fileBufferSize)
            file_.writeAll(piece, path_);
        else
            buffer_.append(piece);
    }

    // The whole body has arrived: the file takes the resource's name.
    void commit() {
        flush();
        file_.close(path_);
        replaceFile(temporary_, path_);
        committed_ = true;
    }

private:
    void flush() {
        file_.writeAll(buffer_, path_);
        buffer_.clear();
    }

    std::string path_;
    std::string temporary_;
    File file_;
    bool committed_ = false;
    std::string buffer_;
};

}  // namespace

void downloadResource(ConnectionManager& manager, const HttpRequest& request, const std::string& path) {
    try {
        std::optional<PartialFile> file;
        sendRequest(
            manager, request, [&](const HttpResponseHead&) { file.emplace(path); },
            [&](std::string_view piece) { file->write(piece); });
        if (!file) file.emplace(path);
        file->commit();
    } catch (const HttpFailure& failure) {
        printHttpFailure(failure);
    }
}

void snapshotInstance(const Bytes& instance, const InstanceConf& conf, const Retrieve::Context& ctx) {
    const Logger& logger = ctx.contextLogger;
    const Context store{ctx.contextLogger, ctx.contextDbRootDir};
    // In the log lines each byte of the name, of an etag, of an address or of the sitemap body
    // is one character.
    const std::string name = bytesAsText(instance);

    // The cycle is sequential: a host that keeps its transfers just above their floors must not
    // hold it for ever.
    const auto deadline = std::chrono::steady_clock::now() + ctx.contextTimeLimit;
    const auto unfinished = [&](const std::string& what) {
        return SnapshotTimeLimit("snapshot inachevé au bout de " + durationText(ctx.contextTimeLimit) + " : " + what);
    };

    logger(LogLevel::INFO, name + " : nouveau snapshot");
    NameSet stored = listStoredRemovingPartialFiles(instance, store);
    LocalTime start = getLocalTime();
    logger(LogLevel::INFO, name + " : connexion au serveur ...");
    ConnectionManager manager(ctx.contextBodyLimits);
    manager.setDeadline(deadline);
    logger(LogLevel::INFO, name + " : récupération du sitemap");
    HttpResponse answer;
    try {
        answer = fetchWholeBody(manager, backupHostRequest(conf, backupHostPath(instance, conf, Bytes(siteMapPath))));
    } catch (const HttpDeadlinePassed&) {
        throw unfinished("sitemap non récupéré");
    }
    if (answer.responseHead.statusCode != 200) {
        logger(LogLevel::ERROR, "Erreur de récupération du sitemap, statut : " + statusText(answer.responseHead));
        return;
    }
    logger(LogLevel::INFO, name + " : décodage du JSON");
    // An etag of the sitemap is to fetch exactly when no stored name equals it, byte for byte.
    // The sitemap is read once, without records: the transfers need the etag, the source type
    // and the URL of the resources to fetch alone, and the sitemap file is written from the body.
    RecordArena toFetch;
    const SiteMapScan siteMap = resourcesToFetch(answer.responseBody, stored, toFetch);
    if (!siteMap.decoded) {
        logger(LogLevel::ERROR, name + " : impossible de décoder le JSON");
        logger(LogLevel::INFO, bytesAsText(std::string_view(answer.responseBody).substr(0, 1000)));
        return;
    }
    stored = NameSet();

    for (std::size_t offset = 0; offset < toFetch.size();) {
        const Bytes etag(toFetch.stringAt(offset));
        const bool internal = toFetch.byteAt(offset) == 0;
        const Bytes url(toFetch.stringAt(offset));
        HttpRequest request;
        if (internal) {
            Bytes path = backupHostPath(instance, conf, url);
            logger(LogLevel::INFO, name + " : " + bytesAsText(etag) + " <- " + bytesAsText(path));
            request = backupHostRequest(conf, path);
        } else {
            logger(LogLevel::INFO, name + " : " + bytesAsText(etag) + " <- " + bytesAsText(url));
            request = externalRequest(conf, url);
        }
        logger(LogLevel::INFO, name + " : obtention de la réponse");
        try {
            downloadResource(manager, request, resourceFile(instance, etag, store));
        } catch (const HttpDeadlinePassed&) {
            // This transfer left no file, and those after it are not tried: one line for all.
            std::size_t left = 1;
            for (; offset < toFetch.size(); ++left) {
                toFetch.stringAt(offset);
                toFetch.byteAt(offset);
                toFetch.stringAt(offset);
            }
            throw unfinished(std::to_string(left) +
                             (left == 1 ? " ressource non récupérée" : " ressources non récupérées"));
        }
    }
    toFetch = RecordArena();

    // The file holds what dumpSiteMap writes for the decoded resources: the body itself when it
    // is in that form already (as a host that writes compact JSON sends it), else its rewriting.
    if (!siteMap.written) answer.responseBody = *rewriteSiteMapText(answer.responseBody);
    dumpSiteMapText(answer.responseBody, siteMapFile(instance, Bytes(formatLocalTime(start)), store));
}

}  // namespace Backup
