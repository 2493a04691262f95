// The Windows rules of the platform layer, tested on Windows (and under wine, which shows most of
// them; docs/windows.md says what it cannot show).
#include "Backup/Platform.hpp"
#include "Backup/Platform/Win32Internal.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <winioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Backup/DB.hpp"
#include "Backup/Http.hpp"
#include "Backup/Json.hpp"
#include "support/TestSystem.hpp"

using namespace Backup;

namespace {

// A fresh folder under the user's temporary folder, removed with everything in it at the end.
class TempFolder {
public:
    TempFolder() {
        static std::atomic<unsigned> counter{0};
        wchar_t temp[MAX_PATH + 1] = {};
        const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
        EXPECT_GT(n, 0u);
        path_ = pathJoin(toUtf8(std::wstring_view(temp, n)),
                         "corvanel-test-" + std::to_string(processId()) + "-" + std::to_string(counter++));
        EXPECT_TRUE(createFolder(path_));
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        try {
            removeTree(path_);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "clean-up: " << e.what();
        }
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return pathJoin(path_, name); }

private:
    std::string path_;
};

void writeFile(const std::string& path, std::string_view bytes) {
    File file = File::createNew(path);
    file.writeAll(bytes, path);
    file.close(path);
}

std::string readFile(const std::string& path) {
    File file = File::openForReading(path);
    std::string text;
    char buffer[4096];
    while (const std::size_t n = file.read(buffer, sizeof buffer, path)) text.append(buffer, n);
    return text;
}

// The text of a whole configuration, its token in clear.
std::string wholeConfText(const Bytes& token) {
    const InstanceConf conf{BackupHost{"backup.example", 443, "", true}, std::nullopt, token, {DayOfWeek::Monday}, 5};
    return encodeConfText(conf, [](const Bytes& t) { return t; });
}

std::vector<Bytes> sorted(std::vector<Bytes> names) {
    std::sort(names.begin(), names.end());
    return names;
}

template <class F>
void expectIOError(F&& f, std::errc kind) {
    try {
        f();
        ADD_FAILURE() << "no failure";
    } catch (const IOError& e) {
        EXPECT_EQ(e.code(), kind) << e.what();
    }
}

}  // namespace

// ---- Standard streams -------------------------------------------------------------------------

TEST(Win32Console, LinesInTheCodePageLeaveOutWhatItCannotShow) {
    struct Case {
        unsigned codePage;
        std::string text, bytes;
    };
    const Case cases[] = {
        {1252, "Dossier de base de donn\xc3\xa9" "es", "Dossier de base de donn\xe9" "es\r\n"},
        {437, "Dossier de base de donn\xc3\xa9" "es", "Dossier de base de donn\x82" "es\r\n"},
        {437, "\xc3\x83" "a", "a\r\n"},                                      // U+00C3: none in 437
        {1252, "\xc3\x83" "a", "\xc3" "a\r\n"},
        {1252, "port d\xe2\x80\x99\xc3\xa9" "coute", "port d\x92\xe9" "coute\r\n"},
        {437, "port d\xe2\x80\x99\xc3\xa9" "coute", "port d\x82" "coute\r\n"},  // no "’" in 437
        {1252, "\xc5\x81" "odz", "odz\r\n"},                                 // "Ł" is no "L": no best fit
        {850, "\xc3\x83\xc3\xa9", "\xc7\x82\r\n"},
        {932, "\xe6\x97\xa5" "x\xc3\xa9", "\x93\xfa" "x\r\n"},             // two bytes a character; no "é"
        {65001, "a\xc3\xa9\nb", "a\xc3\xa9\r\nb\r\n"},                       // UTF-8 as it is
        {1252, "a\nb\n", "a\r\nb\r\n\r\n"},
        {1252, "", "\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(consoleLineBytesIn(c.codePage, c.text), c.bytes) << c.codePage << " " << c.text;
}

// ---- Process ----------------------------------------------------------------------------------

namespace {

// A SID of the system in its text form ("S-1-5-18", or an alias as "SY"), freed at the end.
class Sid {
public:
    explicit Sid(const wchar_t* text) { EXPECT_TRUE(::ConvertStringSidToSidW(text, &sid_)) << ::GetLastError(); }
    explicit Sid(PSID copy) {
        const DWORD size = ::GetLengthSid(copy);
        sid_ = ::LocalAlloc(LMEM_FIXED, size);
        ::CopySid(size, sid_, copy);
    }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    ~Sid() { ::LocalFree(sid_); }
    PSID get() const { return sid_; }

private:
    PSID sid_ = nullptr;
};

// The user of this process.
PSID processUser() {
    static const Sid user = [] {
        HANDLE token = nullptr;
        EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
        unsigned char buffer[512] = {};
        DWORD size = 0;
        EXPECT_TRUE(::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size));
        ::CloseHandle(token);
        return Sid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
    }();
    return user.get();
}

// The generic rights of a process object and of a thread object.
constexpr GENERIC_MAPPING processMapping = {STANDARD_RIGHTS_READ | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                                            STANDARD_RIGHTS_WRITE | PROCESS_CREATE_PROCESS | PROCESS_CREATE_THREAD |
                                                PROCESS_VM_OPERATION | PROCESS_VM_WRITE | PROCESS_DUP_HANDLE |
                                                PROCESS_TERMINATE | PROCESS_SET_QUOTA | PROCESS_SET_INFORMATION |
                                                PROCESS_SUSPEND_RESUME,
                                            STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION,
                                            PROCESS_ALL_ACCESS};
constexpr GENERIC_MAPPING threadMapping = {STANDARD_RIGHTS_READ | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION,
                                           STANDARD_RIGHTS_WRITE | THREAD_TERMINATE | THREAD_SUSPEND_RESUME |
                                               THREAD_SET_CONTEXT | THREAD_SET_INFORMATION | THREAD_SET_THREAD_TOKEN |
                                               THREAD_SET_LIMITED_INFORMATION,
                                           STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION,
                                           THREAD_ALL_ACCESS};

// The rights that this process's user is granted on a process (or, with the thread mapping, a
// thread) whose access list is `dacl` and whose owner is `owner`, when it asks for `desired`
// (MAXIMUM_ALLOWED: all it can have), as the system's AccessCheck decides it.
DWORD grantedRights(PACL dacl, PSID owner, DWORD desired, GENERIC_MAPPING mapping = processMapping) {
    SECURITY_DESCRIPTOR descriptor;
    EXPECT_TRUE(::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    EXPECT_TRUE(::SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE));
    EXPECT_TRUE(::SetSecurityDescriptorOwner(&descriptor, owner, FALSE));
    EXPECT_TRUE(::SetSecurityDescriptorGroup(&descriptor, owner, FALSE));
    HANDLE token = nullptr, impersonation = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token));
    EXPECT_TRUE(::DuplicateToken(token, SecurityImpersonation, &impersonation));
    ::MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privilegesSize = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    EXPECT_TRUE(::AccessCheck(&descriptor, impersonation, desired, &mapping, &privileges, &privilegesSize, &granted, &status))
        << ::GetLastError();
    ::CloseHandle(impersonation);
    ::CloseHandle(token);
    return status ? granted : 0;
}

using WerExclusion = HRESULT(WINAPI*)(PCWSTR, BOOL);
WerExclusion werFunction(const char* name) {
    const HMODULE wer = ::LoadLibraryExW(L"wer.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    EXPECT_NE(wer, nullptr);
    return wer != nullptr ? reinterpret_cast<WerExclusion>(reinterpret_cast<void (*)()>(::GetProcAddress(wer, name))) : nullptr;
}

}  // namespace

// The arguments are the system's wide split of the command line, in UTF-8, also when the C
// runtime counted another number of them (its argv, in the ANSI code page, is not used then).
TEST(Win32Process, ArgumentsAreTheSystemsSplitWhateverTheRuntimeCounted) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    ASSERT_NE(wide, nullptr);
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back(toUtf8(wide[i]));
    ::LocalFree(wide);
    ASSERT_FALSE(expected.empty());

    std::string ansi = "caf\xE9";  // as the runtime would give a name of the ANSI code page
    std::vector<char*> runtime(static_cast<std::size_t>(count) + 2, ansi.data());
    for (const int argc : {count, count - 1, count + 1}) {
        runtime[static_cast<std::size_t>(argc)] = nullptr;
        EXPECT_EQ(commandLineArguments(argc, runtime.data()), expected) << argc;
        runtime[static_cast<std::size_t>(argc)] = ansi.data();
    }
}

TEST(Win32Process, OutOfErrorReportsAndOfOtherProgramsButItsUserMayEndIt) {
    wchar_t path[MAX_PATH + 1] = {};
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    ASSERT_TRUE(n > 0 && n <= MAX_PATH);
    const std::wstring executable = std::wstring(path, n).substr(std::wstring_view(path, n).find_last_of(L"\\/") + 1);
    const WerExclusion removeExcluded = werFunction("WerRemoveExcludedApplication");
    ASSERT_NE(removeExcluded, nullptr);
    removeExcluded(executable.c_str(), FALSE);  // what an earlier run may have left

    EXPECT_EQ(makeProcessNonDumpable(), std::nullopt);

    // Error reporting leaves the program out: the exclusion of its executable is there to remove.
    EXPECT_EQ(removeExcluded(executable.c_str(), FALSE), S_OK);
    EXPECT_NE(::GetErrorMode() & SEM_NOGPFAULTERRORBOX, 0u);

    // The process's access list as the system now holds it. Its user may end the program, wait
    // for its end and ask its state, whoever owns the process (the user who started it, or
    // another: the Administrators own an elevated program; SYSTEM here); nothing more.
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR held = nullptr;
    ASSERT_EQ(::GetSecurityInfo(::GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                &dacl, nullptr, &held),
              static_cast<DWORD>(ERROR_SUCCESS));
    const std::unique_ptr<void, decltype(&::LocalFree)> heldOwner(held, &::LocalFree);
    constexpr DWORD allowed = PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
    const DWORD refused[] = {PROCESS_VM_READ,         PROCESS_VM_WRITE,        PROCESS_VM_OPERATION,
                             PROCESS_DUP_HANDLE,      PROCESS_CREATE_THREAD,   PROCESS_CREATE_PROCESS,
                             PROCESS_SET_INFORMATION, PROCESS_SUSPEND_RESUME, PROCESS_QUERY_INFORMATION,
                             WRITE_DAC,               WRITE_OWNER};
    const Sid system(L"SY");
    for (const PSID owner : {processUser(), system.get()}) {
        const bool userOwns = owner == processUser();
        for (const DWORD right : {DWORD{PROCESS_TERMINATE}, DWORD{SYNCHRONIZE}, DWORD{PROCESS_QUERY_LIMITED_INFORMATION}})
            EXPECT_EQ(grantedRights(dacl, owner, right), right) << std::hex << right << " owned by the user: " << userOwns;
        for (const DWORD right : refused) {
            // Wine gives an owner every standard right whatever the list says (Windows: the
            // list's OWNER RIGHTS entry takes the owner's own rights away).
            if (userOwns && TestSystem::underWine() && (right & STANDARD_RIGHTS_ALL) != 0) continue;
            EXPECT_EQ(grantedRights(dacl, owner, right), 0u) << std::hex << right << " owned by the user: " << userOwns;
        }
        if (userOwns && TestSystem::underWine()) continue;
        EXPECT_EQ(grantedRights(dacl, owner, MAXIMUM_ALLOWED), allowed) << "owned by the user: " << userOwns;
    }
}

// The process's threads take a list that lets the account only wait for a thread and ask its
// state, those already running when the program closes itself and those it starts later: no other
// program of the account may end a thread, change or read its registers, suspend it or queue code
// to it (and so run code in the process), or change the list. Done again, nothing fails: the
// threads that have the list already are passed over.
TEST(Win32Process, ItsThreadsAreClosedAsTheProcessIs) {
    const auto waitForStop = [](LPVOID stop) -> DWORD { return ::WaitForSingleObject(static_cast<HANDLE>(stop), 10000); };
    const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(stop, nullptr);
    const HANDLE before = ::CreateThread(nullptr, 0, waitForStop, stop, 0, nullptr);
    ASSERT_NE(before, nullptr);
    HANDLE current = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &current, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));

    EXPECT_EQ(makeProcessNonDumpable(), std::nullopt);
    EXPECT_EQ(makeProcessNonDumpable(), std::nullopt);

    const HANDLE after = ::CreateThread(nullptr, 0, waitForStop, stop, 0, nullptr);
    ASSERT_NE(after, nullptr);
    constexpr DWORD allowed[] = {SYNCHRONIZE, THREAD_QUERY_INFORMATION, THREAD_QUERY_LIMITED_INFORMATION};
    const DWORD refused[] = {THREAD_TERMINATE,        THREAD_SUSPEND_RESUME,  THREAD_SET_CONTEXT,
                             THREAD_GET_CONTEXT,      THREAD_SET_INFORMATION, THREAD_SET_LIMITED_INFORMATION,
                             THREAD_SET_THREAD_TOKEN, THREAD_IMPERSONATE,     THREAD_DIRECT_IMPERSONATION,
                             READ_CONTROL,            WRITE_DAC,              WRITE_OWNER};
    // The token's default list, which the system gives each new thread, as read back.
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> tokenDefault(4096);
    DWORD size = 0;
    const bool readBack = ::GetTokenInformation(token, TokenDefaultDacl, tokenDefault.data(),
                                                static_cast<DWORD>(tokenDefault.size()), &size);
    ::CloseHandle(token);
    ASSERT_TRUE(readBack);
    const struct {
        const char* which;
        HANDLE thread;
    } threads[] = {{"the token's default", nullptr},
                   {"running before", before},
                   {"the current one", current},
                   {"started after", after}};
    for (const auto& t : threads) {
        // Wine gives a new thread no list from the token's default one (Windows does).
        if (t.thread == after && TestSystem::underWine()) continue;
        PACL dacl = reinterpret_cast<TOKEN_DEFAULT_DACL*>(tokenDefault.data())->DefaultDacl;
        PSECURITY_DESCRIPTOR held = nullptr;
        if (t.thread != nullptr) {
            ASSERT_EQ(::GetSecurityInfo(t.thread, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                        nullptr, &held),
                      static_cast<DWORD>(ERROR_SUCCESS))
                << t.which;
        }
        const std::unique_ptr<void, decltype(&::LocalFree)> heldOwner(held, &::LocalFree);
        ASSERT_NE(dacl, nullptr) << t.which << ": a thread without an access list is open to all";
        // The account's rights, whoever owns the thread (the user, or another such as SYSTEM).
        const Sid system(L"SY");
        for (const PSID owner : {processUser(), system.get()}) {
            const bool userOwns = owner == processUser();
            DWORD all = 0;
            for (const DWORD right : allowed) {
                EXPECT_EQ(grantedRights(dacl, owner, right, threadMapping), right)
                    << t.which << " " << std::hex << right << " owned by the user: " << userOwns;
                all |= right;
            }
            for (const DWORD right : refused) {
                // Wine gives an owner every standard right whatever the list says (see above).
                if (userOwns && TestSystem::underWine() && (right & STANDARD_RIGHTS_ALL) != 0) continue;
                EXPECT_EQ(grantedRights(dacl, owner, right, threadMapping), 0u)
                    << t.which << " " << std::hex << right << " owned by the user: " << userOwns;
            }
            if (userOwns && TestSystem::underWine()) continue;
            EXPECT_EQ(grantedRights(dacl, owner, MAXIMUM_ALLOWED, threadMapping), all)
                << t.which << " owned by the user: " << userOwns;
        }
    }
    ::SetEvent(stop);
    for (const HANDLE thread : {before, after}) {
        EXPECT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        ::CloseHandle(thread);
    }
    ::CloseHandle(current);
    ::CloseHandle(stop);
}

// The rights of the threads' list (to wait for a thread and ask its state, nothing that acts on
// it), and which refusals of the thread walk are failures to report: a thread that has ended, or
// one that has the list already, is none.
TEST(Win32Process, TheThreadsListLetsOnlyWaitAndAskAndTheWalkReportsOnlyRealFailures) {
    static_assert(threadRights == (SYNCHRONIZE | THREAD_QUERY_INFORMATION | THREAD_QUERY_LIMITED_INFORMATION));
    EXPECT_FALSE(threadOpeningFailed(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(threadOpeningFailed(ERROR_ACCESS_DENIED));
    for (const DWORD error : {DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{ERROR_INVALID_HANDLE}, DWORD{ERROR_NO_SYSTEM_RESOURCES}})
        EXPECT_TRUE(threadOpeningFailed(error)) << error;
}

// ---- Paths ------------------------------------------------------------------------------------

TEST(Win32Paths, JoinAndSplitByTheWindowsRule) {
    EXPECT_EQ(pathJoin("C:\\a", "b"), "C:\\a\\b");
    EXPECT_EQ(pathJoin("C:", "b"), "C:b");
    EXPECT_TRUE(isPathSeparator('\\'));
    EXPECT_TRUE(isPathSeparator('/'));
    EXPECT_FALSE(isPathSeparator(':'));
    struct Case {
        std::string path, folder, name;
    };
    const Case cases[] = {
        {"C:\\a\\b", "C:\\a", "b"}, {"C:\\a/b", "C:\\a", "b"}, {"C:\\b", "C:\\", "b"}, {"\\b", "\\", "b"},
        {"b", ".", "b"},            {"C:b", "C:", "b"},        {"a/b\\c", "a/b", "c"},
    };
    for (const auto& c : cases) EXPECT_EQ(splitFolderAndName(c.path), std::pair(c.folder, c.name)) << c.path;
}

TEST(Win32Paths, StoreRootIsUnderTheRoamingApplicationDataFolder) {
    wchar_t folder[MAX_PATH] = {};
    ASSERT_TRUE(SUCCEEDED(::SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)));
    EXPECT_EQ(getSystemDbRootDir(), toUtf8(folder) + "\\Corvanel\\backup");
}

TEST(Win32Paths, NamesAreOneCharacterPerByteAndListBackAsTheSameBytes) {
    EXPECT_EQ(bytesAsText("caf\xc3\xa9"), "caf\xc3\x83\xc2\xa9");
    EXPECT_EQ(bytesAsText(std::string("\x00\x7f\x80\xff", 4)), std::string("\x00\x7f\xc2\x80\xc3\xbf", 6));

    TempFolder dir;
    // UTF-8 bytes, the byte that an ANSI call would turn into U+201A, names that the usual
    // rewriting of paths would change or take for devices, and a long name.
    const std::vector<Bytes> names = {"caf\xc3\xa9",  "\x82",  "\x80\xff", "a b",   "nul",
                                      "con.txt",      "com1",  "trail.",   "trail ", std::string(200, 'x') + "\xe9"};
    for (const Bytes& name : names) writeFile(dir / bytesAsText(name), name);
    const Bytes folderName = "\xc3\xa9t\xc3\xa9";
    ASSERT_TRUE(createFolder(dir / bytesAsText(folderName)));
    std::vector<Bytes> expected = names;
    expected.push_back(folderName);
    EXPECT_EQ(sorted(listFolder(dir.path())), sorted(expected));
    for (const Bytes& name : names) EXPECT_EQ(readFile(dir / bytesAsText(name)), name) << name;

    // In the file system: the two characters U+00C3 U+00A9, not the one "é".
    const std::wstring wideDir = widePath(dir.path(), "test");
    EXPECT_NE(::GetFileAttributesW((wideDir + L"\\caf\u00c3\u00a9").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(::GetFileAttributesW((wideDir + L"\\caf\u00e9").c_str()), INVALID_FILE_ATTRIBUTES);
    // A character beyond U+00FF lists as its low byte.
    ::CloseHandle(::CreateFileW((wideDir + L"\\\u0141").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr));
    const std::vector<Bytes> listed = listFolder(dir.path());
    EXPECT_NE(std::find(listed.begin(), listed.end(), Bytes("A")), listed.end());
}

TEST(Win32Paths, FolderEntriesOneAtATimeAsTheListingGivesThem) {
    TempFolder dir;
    for (const Bytes& name : {Bytes("caf\xc3\xa9"), Bytes("a"), Bytes(".hidden")}) writeFile(dir / bytesAsText(name), name);
    std::vector<Bytes> seen;
    forEachFolderEntry(dir.path(), [&](std::string_view name) { seen.emplace_back(name); });
    EXPECT_EQ(seen, listFolder(dir.path()));
    EXPECT_EQ(sorted(seen), sorted({"caf\xc3\xa9", "a", ".hidden"}));
    // A failure of the caller's passes out as it is.
    EXPECT_THROW(forEachFolderEntry(dir.path(), [](std::string_view) { throw std::out_of_range("stop"); }), std::out_of_range);
    expectIOError([&] { forEachFolderEntry(dir / "missing", [](std::string_view) {}); }, std::errc::no_such_file_or_directory);
}

TEST(Win32Paths, DeepPathsBeyondTheOldLengthLimit) {
    TempFolder dir;
    std::string path = dir.path();
    for (int i = 0; i < 4; ++i) {
        path = pathJoin(path, std::string(120, static_cast<char>('a' + i)));
        ASSERT_TRUE(createFolder(path));
    }
    const std::string file = pathJoin(path, "config");
    ASSERT_GT(file.size(), 500u);
    writeFile(file, "{}");
    EXPECT_EQ(readFile(file), "{}");
    EXPECT_EQ(listFolder(path), std::vector<Bytes>{"config"});
    ASSERT_TRUE(fileInfo(file).has_value());
    EXPECT_EQ(fileInfo(file)->size, 2u);
    removeTree(pathJoin(dir.path(), std::string(120, 'a')));
    EXPECT_TRUE(listFolder(dir.path()).empty());
}

// ---- Files ------------------------------------------------------------------------------------

TEST(Win32Files, AFileBeingReadCanBeReplacedAndRemoved) {
    TempFolder dir;
    const std::string path = dir / "resource";
    writeFile(path, "old bytes");
    File reader = File::openForReading(path);
    writeFile(dir / "resource.tmp", "new");
    replaceFile(dir / "resource.tmp", path);
    EXPECT_EQ(readFile(path), "new");
    std::string seen(9, '\0');
    EXPECT_EQ(reader.readAt(seen.data(), seen.size(), 0, path), 9u);  // the reader keeps its file
    EXPECT_EQ(seen, "old bytes");

    File another = File::openForReading(path);
    removeFile(path);
    EXPECT_FALSE(fileInfo(path).has_value());
    writeFile(path, "again");  // the name is free at once
    EXPECT_EQ(readFile(path), "again");
    EXPECT_EQ(another.read(seen.data(), 3, path), 3u);
    EXPECT_EQ(seen.substr(0, 3), "new");

    // Once their readers are gone, nothing of the replaced and removed files is left.
    reader.reset();
    another.reset();
    removeFile(path);
    EXPECT_EQ(listFolder(dir.path()), std::vector<Bytes>{});
}

// A file that steps aside on removal or replacement takes a hidden name in its folder. A program
// killed between the steps leaves it there; the next start removes it from every folder of the
// store where the program replaces or removes files but `resources` (whose many files start-up
// does not list, and where such a name may be an entity tag), and nothing else of a like name.
TEST(Win32Files, FilesLeftAsideByAKilledProgramGoAtTheNextStart) {
    TempFolder dir;
    const Context ctx{[](LogLevel, const std::string&) {}, dir / "backup"};
    const std::string instance = instanceDir("abc", ctx);
    const std::vector<std::string> folders = {dbRootDir(ctx), instance, siteMapsDir("abc", ctx), resourcesDir("abc", ctx),
                                              pathJoin(instance, ".partial")};
    std::vector<std::string> leftovers, kept;
    for (const std::string& folder : folders) {
        createDirectoryWithParents(folder);
        const std::string aside = toUtf8(asideName(toWide(pathJoin(folder, "config"), "test")));
        EXPECT_EQ(splitFolderAndName(aside).first, folder);
        EXPECT_TRUE(isSteppedAsideName(splitFolderAndName(aside).second)) << aside;
        (folder == resourcesDir("abc", ctx) ? kept : leftovers).push_back(aside);
        kept.push_back(pathJoin(folder, ".removed-" + std::to_string(processId())));
        kept.push_back(pathJoin(folder, "removed-1-2"));
    }
    for (const auto& path : leftovers) writeFile(path, "old");
    for (const auto& path : kept) writeFile(path, "mine");
    // The files that stepped aside beside `dbversion` and `config` go once those are whole.
    writeFile(pathJoin(dbRootDir(ctx), "dbversion"), "1");
    writeFile(confFile("abc", ctx), wholeConfText("tok"));
    removeLeftovers(ctx);
    for (const auto& path : leftovers) EXPECT_FALSE(fileInfo(path).has_value()) << path;
    for (const auto& path : kept) EXPECT_EQ(readFile(path), "mine") << path;
}

// Another program (a scanner, an indexer) may hold the copies of a missing `config` for a while.
// One that holds them without sharing their reading keeps the start from seeing that they are
// whole; one that does not share writing keeps the copy from being flushed before it takes the
// name. Either way nothing is renamed or removed while they are held: the name stays missing and
// every copy stays, and the next start, once they are let go, gives the name its newest whole copy.
TEST(Win32Files, CopiesHeldByAnotherProgramWaitForTheNextStart) {
    struct Case {
        const char* what;
        DWORD share;
    };
    const Case cases[] = {
        {"held without read sharing", FILE_SHARE_WRITE | FILE_SHARE_DELETE},
        {"held without write sharing", FILE_SHARE_READ | FILE_SHARE_DELETE},
    };
    const std::string older = wholeConfText("old-token"), newer = wholeConfText("new-token");
    for (const Case& c : cases) {
        TempFolder dir;
        const Context ctx{[](LogLevel, const std::string&) {}, dir / "backup"};
        const std::string folder = instanceDir("abc", ctx);
        createDirectoryWithParents(folder);
        const std::vector<std::pair<std::string, std::string>> copies = {{".removed-4242-7", older},
                                                                         {".config.tmp-4242-6", newer}};
        std::vector<HANDLE> held;
        for (const auto& [name, text] : copies) {
            writeFile(pathJoin(folder, name), text);
            held.push_back(::CreateFileW(toWide(pathJoin(folder, name), "test").c_str(), GENERIC_READ, c.share, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << c.what;
        }
        removeLeftovers(ctx);
        EXPECT_EQ(sorted(listFolder(folder)), (std::vector<Bytes>{".config.tmp-4242-6", ".removed-4242-7"})) << c.what;

        for (const HANDLE h : held) ::CloseHandle(h);
        removeLeftovers(ctx);  // the next start
        EXPECT_EQ(listFolder(folder), std::vector<Bytes>{"config"}) << c.what;
        EXPECT_EQ(readFile(confFile("abc", ctx)), newer) << c.what;
    }
}

// The lock file that keeps a second program off the store cannot be renamed or removed while it
// is held, so its name always leads to the lock; once released it can.
TEST(Win32Files, AHeldLockFileCanBeNeitherRenamedNorRemoved) {
    TempFolder dir;
    const std::string path = dir / "lock";
    const std::wstring wide = toWide(path, "test");
    const std::wstring moved = toWide(dir / "lock.old", "test");
    std::optional<File> held = File::lockExclusively(path);
    ASSERT_TRUE(held);
    EXPECT_FALSE(::MoveFileExW(wide.c_str(), moved.c_str(), 0));
    EXPECT_FALSE(::DeleteFileW(wide.c_str()));
    EXPECT_THROW(removeFile(path), IOError);
    EXPECT_TRUE(fileInfo(path).has_value());
    EXPECT_FALSE(File::lockExclusively(path));

    held->releaseLock();
    EXPECT_FALSE(*held);
    EXPECT_TRUE(::MoveFileExW(wide.c_str(), moved.c_str(), 0));
    EXPECT_TRUE(File::lockExclusively(dir / "lock.old"));
}

// The system frees the locks of a process that has just ended after a delay: a lock that is
// released within a moment is taken, not reported held.
TEST(Win32Files, ALockReleasedWithinAMomentIsTaken) {
    TempFolder dir;
    const std::string path = dir / "lock";
    std::optional<File> held = File::lockExclusively(path);
    ASSERT_TRUE(held);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        held->releaseLock();
    });
    const std::optional<File> taken = File::lockExclusively(path);
    releaser.join();
    EXPECT_TRUE(taken);
}

// What a failed opening of the lock file means, by the system's code: another program holding
// the file without sharing its writes is the store in use (after the same 3 s as a held lock);
// access denied or write-protected media is the read-only store only where no file can be made in
// the store root nor in `instances` (asked in that order, up to the first that takes one): a store
// whose root takes no file but whose instances folder does would let a second program in.
TEST(Win32Files, WhatAFailedOpeningOfTheLockFileMeans) {
    const std::wstring folders[] = {L"C:\\store\\", L"C:\\store\\instances"};
    struct Case {
        DWORD error;
        std::vector<bool> takeFiles;  // the answers of the folders asked, in order
        LockOpenFailure expected;
    };
    const Case cases[] = {
        {ERROR_SHARING_VIOLATION, {}, LockOpenFailure::TryAgain},
        {ERROR_ACCESS_DENIED, {false, false}, LockOpenFailure::ReadOnlyStore},
        {ERROR_ACCESS_DENIED, {false, true}, LockOpenFailure::Fail},
        {ERROR_ACCESS_DENIED, {true}, LockOpenFailure::Fail},
        {ERROR_WRITE_PROTECT, {false, false}, LockOpenFailure::ReadOnlyStore},
        {ERROR_WRITE_PROTECT, {false, true}, LockOpenFailure::Fail},
        {ERROR_LOCK_VIOLATION, {}, LockOpenFailure::Fail},
        {ERROR_PATH_NOT_FOUND, {}, LockOpenFailure::Fail},
        {ERROR_DISK_FULL, {}, LockOpenFailure::Fail},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> asked;
        const LockOpenFailure got = lockOpenFailure(c.error, folders, [&](const std::wstring& folder) {
            asked.push_back(folder);
            return asked.size() <= c.takeFiles.size() && c.takeFiles[asked.size() - 1];
        });
        EXPECT_EQ(got, c.expected) << c.error << " " << c.takeFiles.size();
        EXPECT_EQ(asked, std::vector<std::wstring>(folders, folders + c.takeFiles.size())) << c.error;
    }
    // The question leaves nothing in the folder; a folder that does not exist takes no file.
    TempFolder dir;
    EXPECT_TRUE(folderTakesNewFiles(toWide(dir.path(), "test")));
    EXPECT_TRUE(listFolder(dir.path()).empty());
    EXPECT_FALSE(folderTakesNewFiles(toWide(dir / "instances", "test")));
}

// A lock file that another program holds open without sharing its writes is a store in use: the
// start tries again for 3 s, then gives the second program's message; one let go meanwhile is
// taken.
TEST(Win32Files, ALockFileHeldOpenByAnotherProgramIsAStoreInUse) {
    TempFolder dir;
    const Context ctx{[](LogLevel, const std::string&) {}, dir / "backup"};
    createDirectoryWithParents(dbRootDir(ctx));
    const std::wstring lock = toWide(lockFile(ctx), "test");
    const auto holdWithoutSharingWrites = [&] {
        return ::CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE other = holdWithoutSharingWrites();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    const auto start = std::chrono::steady_clock::now();
    try {
        lockStore(ctx);
        ADD_FAILURE() << "the store was taken";
    } catch (const StoreInUse& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Dossier de base de données déjà utilisé par un autre programme Corvanel Backup en cours d'exécution : " +
                      dbRootDir(ctx));
    }
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    ::CloseHandle(other);

    other = holdWithoutSharingWrites();
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        ::CloseHandle(other);
    });
    std::optional<StoreLock> taken;
    EXPECT_NO_THROW(taken.emplace(lockStore(ctx)));
    releaser.join();
    EXPECT_TRUE(taken && taken->writable());
}

TEST(Win32Files, KindsOfFailure) {
    TempFolder dir;
    const std::string path = dir / "f";
    writeFile(path, "a\nb");
    EXPECT_EQ(fileInfo(path)->size, 3u);  // binary: no CR added
    expectIOError([&] { File::createNew(path); }, std::errc::file_exists);
    expectIOError([&] { File::openForReading(dir / "missing"); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { File::openForReading(dir / "missing\\f"); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { File::openForReading(dir.path()); }, std::errc::is_a_directory);
    expectIOError([&] { removeFile(dir.path()); }, std::errc::is_a_directory);
    expectIOError([&] { removeFile(dir / "missing"); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { listFolder(dir / "missing"); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { replaceFile(dir / "missing", path); }, std::errc::no_such_file_or_directory);
    expectIOError([&] { File::openForReading("bad\xff"); }, std::errc::invalid_argument);
    EXPECT_FALSE(createFolder(path));  // something stands there
    EXPECT_FALSE(createFolder(dir.path()));
    try {
        File::openForReading(dir / "missing");
    } catch (const IOError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.find("Unknown error"), std::string::npos) << what;
        EXPECT_EQ(what.rfind(dir / "missing" + ": openFile: ", 0), 0u) << what;
    }
}

TEST(Win32Files, FolderRenameNeverReplaces) {
    TempFolder dir;
    ASSERT_TRUE(createFolder(dir / ".new"));
    writeFile(pathJoin(dir / ".new", "config"), "{}");
    ASSERT_TRUE(createFolder(dir / "empty"));
    writeFile(dir / "file", "f");
    EXPECT_FALSE(renameFolderNoReplace(dir / ".new", dir / "empty"));  // not even an empty folder
    EXPECT_FALSE(renameFolderNoReplace(dir / ".new", dir / "file"));
    EXPECT_EQ(listFolder(dir / "empty"), std::vector<Bytes>{});
    EXPECT_EQ(readFile(dir / "file"), "f");
    EXPECT_TRUE(renameFolderNoReplace(dir / ".new", dir / "caf\xc3\x83\xc2\xa9"));
    EXPECT_EQ(readFile(pathJoin(dir / "caf\xc3\x83\xc2\xa9", "config")), "{}");
    expectIOError([&] { renameFolderNoReplace(dir / ".new", dir / "other"); }, std::errc::no_such_file_or_directory);
}

TEST(Win32Files, InfoTellsKindSizeAndModificationTime) {
    TempFolder dir;
    const std::string path = dir / "f";
    writeFile(path, "12345");
    {
        const HANDLE h = ::CreateFileW(widePath(path, "test").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        // 2020-09-18 10:00:00 UTC
        const std::uint64_t ticks = (1600423200ull + 11644473600ull) * 10000000ull;
        const FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFFu), static_cast<DWORD>(ticks >> 32)};
        EXPECT_TRUE(::SetFileTime(h, nullptr, nullptr, &ft));
        ::CloseHandle(h);
    }
    const auto info = fileInfo(path);
    ASSERT_TRUE(info.has_value());
    EXPECT_TRUE(info->isRegular);
    EXPECT_FALSE(info->isFolder);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(info->modified, 1600423200);
    EXPECT_EQ(File::openForReading(path).info(path).modified, 1600423200);
    EXPECT_TRUE(fileInfo(dir.path())->isFolder);
    EXPECT_FALSE(fileInfo(dir / "missing").has_value());
}

TEST(Win32Files, IdentityTellsVersionsApart) {
    TempFolder dir;
    const std::string path = dir / "resource";
    writeFile(path, "first");
    const auto first = regularFileIdentity(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(regularFileIdentity(path), first);
    EXPECT_EQ(first->size, 5u);
    const auto info = fileInfo(path);
    EXPECT_EQ(first->modifiedNs / 1000000000, info->modified);

    writeFile(dir / "resource.tmp", "other");  // same size, another file
    replaceFile(dir / "resource.tmp", path);
    const auto second = regularFileIdentity(path);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->file, first->file);
    EXPECT_EQ(second->device, first->device);

    EXPECT_FALSE(regularFileIdentity(dir.path()).has_value());  // a folder
    EXPECT_FALSE(regularFileIdentity(dir / "missing").has_value());
    EXPECT_FALSE(regularFileIdentity("bad\xff").has_value());
}

namespace {

// A directory junction (a mount point reparse point) at `link` leading to the folder `target`.
bool makeJunction(const std::string& link, const std::string& target) {
    if (!createFolder(link)) return false;
    const std::wstring substitute = L"\\??\\" + toWide(target, "test");
    const std::wstring print = toWide(target, "test");
    struct MountPointBuffer {
        DWORD ReparseTag;
        WORD ReparseDataLength;
        WORD Reserved;
        WORD SubstituteNameOffset;
        WORD SubstituteNameLength;
        WORD PrintNameOffset;
        WORD PrintNameLength;
        wchar_t PathBuffer[1024];
    } buffer{};
    const auto bytes = [](const std::wstring& s) { return static_cast<WORD>(s.size() * sizeof(wchar_t)); };
    buffer.ReparseTag = IO_REPARSE_TAG_MOUNT_POINT;
    buffer.SubstituteNameOffset = 0;
    buffer.SubstituteNameLength = bytes(substitute);
    buffer.PrintNameOffset = static_cast<WORD>(bytes(substitute) + sizeof(wchar_t));
    buffer.PrintNameLength = bytes(print);
    std::memcpy(buffer.PathBuffer, substitute.c_str(), bytes(substitute) + sizeof(wchar_t));
    std::memcpy(reinterpret_cast<char*>(buffer.PathBuffer) + buffer.PrintNameOffset, print.c_str(), bytes(print) + sizeof(wchar_t));
    buffer.ReparseDataLength = static_cast<WORD>(8 + buffer.PrintNameOffset + bytes(print) + sizeof(wchar_t));
    const HANDLE h = ::CreateFileW(widePath(link, "test").c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, &buffer, buffer.ReparseDataLength + 8, nullptr, 0,
                                      &returned, nullptr);
    ::CloseHandle(h);
    if (!ok) ::RemoveDirectoryW(widePath(link, "test").c_str());
    return ok != 0;
}

}  // namespace

TEST(Win32Files, TreeRemovalNeverFollowsAReparsePoint) {
    TempFolder dir;
    const std::string target = dir / "target";
    ASSERT_TRUE(createFolder(target));
    writeFile(pathJoin(target, "keep"), "k");
    const std::string tree = dir / "tree";
    ASSERT_TRUE(createFolder(tree));
    ASSERT_TRUE(createFolder(pathJoin(tree, "sub")));
    writeFile(pathJoin(pathJoin(tree, "sub"), "f"), "f");
    const std::string readOnly = pathJoin(tree, "read-only");
    writeFile(readOnly, "r");
    ASSERT_TRUE(::SetFileAttributesW(widePath(readOnly, "test").c_str(), FILE_ATTRIBUTE_READONLY));
    const bool junction = makeJunction(pathJoin(tree, "link"), target);

    if (junction) {
        EXPECT_EQ(listFolder(pathJoin(tree, "link")), std::vector<Bytes>{"keep"});
        // The link itself is no folder to empty.
        expectIOError([&] { removeTree(pathJoin(tree, "link")); }, std::errc::not_a_directory);
    }
    removeTree(tree);
    EXPECT_FALSE(fileInfo(tree).has_value());
    EXPECT_EQ(listFolder(target), std::vector<Bytes>{"keep"});  // what the link led to stays
    expectIOError([&] { removeTree(pathJoin(target, "keep")); }, std::errc::not_a_directory);
    expectIOError([&] { removeTree(dir / "missing"); }, std::errc::no_such_file_or_directory);
    if (!junction) GTEST_SKIP() << "directory junctions cannot be made here; the rest was checked";
}

// ---- Failures ---------------------------------------------------------------------------------

TEST(Win32Errors, SystemCodesCompareEqualToTheirPortableKind) {
    struct Case {
        unsigned long code;
        std::errc kind;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_PATH_NOT_FOUND, std::errc::no_such_file_or_directory},
        {ERROR_ACCESS_DENIED, std::errc::permission_denied},
        {ERROR_SHARING_VIOLATION, std::errc::device_or_resource_busy},
        {ERROR_FILE_EXISTS, std::errc::file_exists},
        {ERROR_ALREADY_EXISTS, std::errc::file_exists},
        {ERROR_DIR_NOT_EMPTY, std::errc::directory_not_empty},
        {ERROR_DISK_FULL, std::errc::no_space_on_device},
        {WSAEADDRINUSE, std::errc::address_in_use},
        {WSAETIMEDOUT, std::errc::timed_out},
        {WSAECONNRESET, std::errc::connection_reset},
        {WSAECONNREFUSED, std::errc::connection_refused},
    };
    for (const auto& c : cases) {
        const std::error_code code = windowsError(c.code);
        EXPECT_EQ(code, c.kind) << c.code;
        EXPECT_FALSE(code.message().empty());
        EXPECT_EQ(code.message().find("Unknown error"), std::string::npos) << code.message();
    }
    EXPECT_NE(windowsError(ERROR_FILE_NOT_FOUND), std::errc::permission_denied);
}

TEST(Win32Errors, SystemMessagesInLibcurlsTextsKeepTheirLetters) {
    // A French system's message as libcurl takes it: FormatMessageW, then narrowed by wcstombs in
    // the C runtime's "C" locale, so that "Accès refusé." arrives with the bytes E8 and E9.
    wchar_t wide[256] = {};
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_ACCESS_DENIED,
                                     MAKELANGID(LANG_FRENCH, SUBLANG_FRENCH), wide, 256, nullptr);
    if (n == 0) GTEST_SKIP() << "this system has no French messages";
    std::wstring message(wide, n);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
    char narrow[512] = {};
    const std::size_t length = std::wcstombs(narrow, message.c_str(), sizeof narrow - 1);
    ASSERT_NE(length, static_cast<std::size_t>(-1));
    const std::string text = "schannel: failed: " + std::string(narrow, length);
    ASSERT_TRUE(std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 127; })) << text;
    EXPECT_EQ(libcurlText(text), "schannel: failed: " + toUtf8(message));
    EXPECT_EQ(consoleLineBytesIn(1252, libcurlText(text)), text + "\r\n");

    // A status of the system: its message, first line, as the program's text; none for a code
    // that the system does not know.
    EXPECT_EQ(systemStatusMessage(ERROR_ACCESS_DENIED), windowsError(ERROR_ACCESS_DENIED).message());
    EXPECT_EQ(systemStatusMessage(0x2000FFFFu), std::nullopt);
}

// ---- Sockets ----------------------------------------------------------------------------------

namespace {

// A plain client connection to the loopback address.
class Client {
public:
    explicit Client(std::uint16_t port) : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = ::htons(port);
        a.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(s_, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() { close(); }
    void send(std::string_view bytes) { EXPECT_EQ(::send(s_, bytes.data(), static_cast<int>(bytes.size()), 0), static_cast<int>(bytes.size())); }
    std::string receive(std::size_t size) {
        std::string out;
        while (out.size() < size) {
            char buffer[256];
            const int n = ::recv(s_, buffer, static_cast<int>(std::min(sizeof buffer, size - out.size())), 0);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    void close() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }

private:
    SOCKET s_;
};

}  // namespace

TEST(Win32Sockets, AListenerIsThisProgramsAlone) {
    startSocketLayer();
    Socket first = listenOnLoopback(false, 0);
    const std::uint16_t port = boundPort(first);
    try {
        Socket second = listenOnLoopback(false, port);
        ADD_FAILURE() << "a second listener took port " << port;
    } catch (const std::system_error& e) {
        EXPECT_TRUE(e.code() == std::errc::address_in_use || e.code() == std::errc::permission_denied) << e.what();
        EXPECT_EQ(std::string(e.what()).find("Unknown error"), std::string::npos) << e.what();
    }
}

TEST(Win32Sockets, AcceptedConnectionsNeverBlock) {
    Socket listener = listenOnLoopback(false, 0);
    Client client(boundPort(listener));
    ASSERT_TRUE(waitReady(listener, Readiness::Receive, 10000));
    Accepted accepted = acceptConnection(listener);
    ASSERT_TRUE(accepted.socket);
    const Socket& conn = accepted.socket;

    char buffer[16];
    EXPECT_EQ(receiveSome(conn, buffer, sizeof buffer).kind, Received::WouldBlock);
    // A wait for bytes that come later.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        client.send("abc");
    });
    EXPECT_TRUE(waitReady(conn, Readiness::Receive, 20000));
    later.get();
    const Received r = receiveSome(conn, buffer, sizeof buffer);
    ASSERT_EQ(r.kind, Received::Data);
    EXPECT_EQ(std::string(buffer, r.size), "abc");

    const std::string_view pieces[] = {"he", "", "llo", " "};
    EXPECT_EQ(sendSome(conn, pieces).kind, Sent::Done);
    EXPECT_EQ(client.receive(6), "hello ");

    TempFolder dir;
    writeFile(dir / "body", "0123456789");
    const File body = File::openForReading(dir / "body");
    const Sent sent = sendFileSome(conn, body, 2, 5);
    EXPECT_EQ(sent.kind, Sent::Done);
    EXPECT_EQ(sent.size, 5u);
    EXPECT_EQ(client.receive(5), "23456");
    EXPECT_THROW(sendFileSome(conn, body, 8, 5), std::runtime_error);  // shorter than said

    client.close();
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(waitReady(conn, Readiness::Receive, 10000));
        const Received end = receiveSome(conn, buffer, sizeof buffer);
        if (end.kind == Received::Data) continue;  // the two bytes sent before the file ran short
        EXPECT_TRUE(end.kind == Received::End || end.kind == Received::Failed);
        break;
    }
}

TEST(Win32Sockets, AShutDownListenerGivesNoConnection) {
    Socket listener = listenOnLoopback(false, 0);
    shutdownSocket(listener);
    const Accepted none = acceptConnection(listener);
    EXPECT_FALSE(none.socket);
    EXPECT_FALSE(none.outOfResources);
}

TEST(Win32Sockets, AddressLiterals) {
    EXPECT_EQ(ipAddressBytes("127.0.0.1"), (std::vector<unsigned char>{127, 0, 0, 1}));
    EXPECT_EQ(ipAddressBytes("::1")->size(), 16u);
    EXPECT_FALSE(ipAddressBytes("localhost").has_value());
}

// ---- Secrets ----------------------------------------------------------------------------------

TEST(Win32Secrets, TokensRoundTripThroughTheDataProtectionService) {
    const std::string token = "s3cr3t-T0ken/with=odd&bytes\xc3\xa9";
    const std::string stored = protectToken(token);
    EXPECT_EQ(stored.rfind(protectedTokenPrefix, 0), 0u);
    EXPECT_EQ(stored.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(unprotectToken(stored), token);
    EXPECT_EQ(unprotectToken(protectToken("")), "");
    EXPECT_EQ(unprotectToken("plain-token"), "plain-token");  // clear tokens still read
    EXPECT_TRUE(tokenKeyFile().empty());
}

TEST(Win32Secrets, ValuesThatDoNotTurnBackGiveNothing) {
    const std::string stored = protectToken("token");
    const std::string blob = *base64Decode(std::string_view(stored).substr(protectedTokenPrefix.size()));
    const auto protectedForm = [](const std::string& bytes) { return std::string(protectedTokenPrefix) + base64Encode(bytes); };
    std::string tailFlipped = blob;
    tailFlipped.back() = static_cast<char>(tailFlipped.back() ^ 0x01);  // the blob's signature
    const std::string damaged[] = {
        protectedForm(blob.substr(0, blob.size() / 2)),
        protectedForm(tailFlipped),
        protectedForm("not a protected blob at all"),
        std::string(protectedTokenPrefix) + "!!",
        std::string(protectedTokenPrefix),
    };
    for (const auto& value : damaged) EXPECT_EQ(unprotectToken(value), std::nullopt) << value;
}

// ---- System settings --------------------------------------------------------------------------

namespace {

// A key of its own under HKEY_CURRENT_USER, in the form of "Internet Settings", removed at the end.
class TestSettingsKey {
public:
    TestSettingsKey() : name_(L"Software\\Corvanel\\Tests\\InternetSettings-" + std::to_wstring(processId())) {
        EXPECT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, name_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                                    nullptr),
                  ERROR_SUCCESS);
    }
    TestSettingsKey(const TestSettingsKey&) = delete;
    TestSettingsKey& operator=(const TestSettingsKey&) = delete;
    ~TestSettingsKey() {
        ::RegCloseKey(key_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Corvanel\\Tests");
    }
    void set(const wchar_t* name, DWORD value) {
        EXPECT_EQ(::RegSetValueExW(key_, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), ERROR_SUCCESS);
    }
    void set(const wchar_t* name, const std::wstring& value) {
        EXPECT_EQ(::RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
    const std::wstring& name() const { return name_; }

private:
    std::wstring name_;
    HKEY key_ = nullptr;
};

}  // namespace

TEST(Win32Settings, TheRegistryProxySettingsAreReadAndApplied) {
    EXPECT_FALSE(proxySettingsFromKey(L"Software\\Corvanel\\Tests\\NoSuchKey").has_value());
    TestSettingsKey key;
    {
        const auto none = proxySettingsFromKey(key.name());
        ASSERT_TRUE(none.has_value());
        EXPECT_FALSE(none->proxyEnable);
        EXPECT_EQ(none->proxyServer, "");
    }
    key.set(L"ProxyEnable", 1);
    key.set(L"ProxyServer", L"http=127.0.0.1:3128;https=127.0.0.1:3129;ftp=127.0.0.1:21");
    key.set(L"ProxyOverride", L"*.corp.example;*.caf\u00e9.example;10.*;<local>");
    const auto settings = proxySettingsFromKey(key.name());
    ASSERT_TRUE(settings.has_value());
    EXPECT_TRUE(settings->proxyEnable);
    EXPECT_EQ(settings->proxyOverride, "*.corp.example;*.caf\xc3\xa9.example;10.*;<local>");
    const auto https = proxyFromInternetSettings(*settings, "https");
    ASSERT_TRUE(https.has_value());
    EXPECT_EQ(https->proxyHost, "127.0.0.1");
    EXPECT_EQ(https->proxyPort, 3129);
    EXPECT_EQ(proxyFromInternetSettings(*settings, "http")->proxyPort, 3128);
    for (const auto& [host, bypassed] : std::vector<std::pair<std::string, bool>>{
             {"a.corp.example", true}, {"corp.example", false}, {"10.0.0.8", true}, {"printer", true},
             {"backup.corvanel.example", false}}) {
        EXPECT_EQ(bypassesProxy(*https, host), bypassed) << host;
    }
    key.set(L"ProxyEnable", 0);
    EXPECT_FALSE(proxySettingsFromKey(key.name())->proxyEnable);
    EXPECT_FALSE(proxyFromInternetSettings(*proxySettingsFromKey(key.name()), "https").has_value());
}

TEST(Win32Settings, TrustedCertificatesComeFromTheSystemStore) { EXPECT_FALSE(trustedCertificatesFile().has_value()); }

// ---- Time -------------------------------------------------------------------------------------

TEST(Win32Time, LocalTimeFollowsTheTimeZoneOfTheMoment) {
    const char* old = std::getenv("TZ");
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ASSERT_EQ(::_putenv_s("TZ", "UTC0"), 0);
    auto utc = localCalendarTime(86400);
    ASSERT_EQ(::_putenv_s("TZ", "EST5"), 0);
    auto est = localCalendarTime(86400);
    ::_putenv_s("TZ", saved ? saved->c_str() : "");
    ASSERT_TRUE(utc && est);
    EXPECT_EQ(utc->tm_mday, 2);
    EXPECT_EQ(utc->tm_hour, 0);
    EXPECT_EQ(est->tm_mday, 1);
    EXPECT_EQ(est->tm_hour, 19);
}
