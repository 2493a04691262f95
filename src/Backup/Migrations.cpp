#include "Backup/Migrations.hpp"

#include "Backup/DB.hpp"
#include "Backup/Platform.hpp"
#include "Backup/Read.hpp"

namespace Backup {

namespace {

std::string withLocation(const std::string& message, const std::source_location& where) {
    std::string file = where.file_name();
    if (auto at = file.rfind("src/"); at != std::string::npos) file = file.substr(at);
    return message + "\n  at " + file + ":" + std::to_string(where.line());
}

void migrationStep(std::int64_t n, const std::string& dbRoot, const Logger& logger) {
    switch (n) {
        case 1:
            logger(LogLevel::INFO, "Création du dossier 'instances'");
            createDirectoryWithParents(pathJoin(dbRoot, "instances"));
            replaceFileWhole(pathJoin(dbRoot, "dbversion"), "1", 0600);
            return;
        default:
            throw MigrationError("migration de base de donnée impossible : " + std::to_string(n));
    }
}

}  // namespace

MigrationError::MigrationError(const std::string& message, std::source_location where)
    : std::runtime_error(withLocation(message, where)), message_(message) {}

void migrate(const std::string& dbRoot, const Logger& logger) {
    std::string versionFile = pathJoin(dbRoot, "dbversion");
    const auto info = fileInfo(versionFile);
    bool exists = info && !info->isFolder;

    std::int64_t version = 0;
    if (exists) {
        std::string text = readWholeFile(versionFile);
        auto read = readIntegerPrefix(text);
        if (!read) throw MigrationError("impossible de lire la base de données");
        version = read->value;
    }

    if (version == currentDbVersion) {
        logger(LogLevel::INFO, "Format de base de données à jour");
        return;
    }
    if (version > currentDbVersion) throw MigrationError("Cette version du logiciel de backup ne peut pas lire la base de donnée");
    for (std::int64_t n = version + 1; n <= currentDbVersion; ++n) {
        logger(LogLevel::INFO, "Migration de la base de données au format " + std::to_string(n));
        migrationStep(n, dbRoot, logger);
    }
}

}  // namespace Backup
