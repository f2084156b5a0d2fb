// SPDX-License-Identifier: MIT
//
// The POSIX stand-in for the Windows calls, exercised directly: what it
// grants must be real and released, and everything it does not support
// must be refused without side effects.

#include <windows.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const SIZE_T page_size = 4096;

bool is_mapped(const void *address, size_t length)
{
    // mincore fails with ENOMEM as soon as part of the range is unmapped.
    unsigned char residency[64];
    void *start = const_cast<void *>(address);
    return mincore(start, length, residency) == 0;
}

bool is_open(int descriptor)
{
    return fcntl(descriptor, F_GETFD) != -1;
}

// The permissions that /proc/self/maps gives the mapping holding `address`
// ("rw-p": readable, writable, not executable, private), or "" where nothing
// is mapped. The kernel may merge a mapping with a neighbour of the same kind
// into one line, so the line is found by what it holds, not by its bounds.
std::string mapping_permissions(const void *address)
{
    std::ifstream maps("/proc/self/maps");
    std::stringstream listing;
    listing << maps.rdbuf();
    const uintptr_t wanted = reinterpret_cast<uintptr_t>(address);
    std::string line;
    while (std::getline(listing, line)) {
        uintptr_t begin = 0, end = 0;
        char permissions[5] = {};
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &begin, &end, permissions) == 3 &&
            begin <= wanted && wanted < end) {
            return permissions;
        }
    }
    return "";
}

int open_descriptor_count()
{
    DIR *listing = opendir("/proc/self/fd");
    int count = 0;
    while (dirent *entry = readdir(listing)) {
        count += entry->d_name[0] != '.';
    }
    closedir(listing);
    return count - 1; // the listing's own descriptor
}

TEST(VirtualAlloc, GrantsAZeroedWritablePageAndReleasesIt)
{
    auto *page = static_cast<unsigned char *>(VirtualAlloc(NULL, page_size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % page_size, 0u);

    std::vector<unsigned char> zeroes(page_size, 0);
    EXPECT_EQ(memcmp(page, zeroes.data(), page_size), 0);
    memset(page, 0xA5, page_size);
    EXPECT_EQ(page[0], 0xA5);
    EXPECT_EQ(page[page_size - 1], 0xA5);

    EXPECT_EQ(VirtualFree(page, 0, MEM_RELEASE), TRUE);
    EXPECT_FALSE(is_mapped(page, page_size));
}

TEST(VirtualAlloc, ReleaseFreesTheWholeRegion)
{
    const SIZE_T size = 3 * page_size + 1;
    auto *region = static_cast<unsigned char *>(VirtualAlloc(NULL, size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    region[size - 1] = 1;

    EXPECT_EQ(VirtualFree(region, 0, MEM_RELEASE), TRUE);
    for (SIZE_T offset = 0; offset < size; offset += page_size) {
        EXPECT_FALSE(is_mapped(region + offset, page_size)) << "offset " << offset;
    }
}

TEST(VirtualAlloc, MapsPrivateReadWritePagesThatAreGoneAfterRelease)
{
    // What the system itself says of the mapping: the program asked for
    // PAGE_READWRITE, and a page that could also run code, or that another
    // process could share, is not what it was given on Windows.
    const SIZE_T system_page = static_cast<SIZE_T>(sysconf(_SC_PAGESIZE));
    struct request {
        const char *what;
        SIZE_T size;
    };
    const request granted[] = {
        {"the program's one page", page_size},
        {"one byte", 1},
        {"three pages and a byte", 3 * page_size + 1},
    };
    for (const request &r : granted) {
        auto *region = static_cast<unsigned char *>(VirtualAlloc(NULL, r.size, MEM_COMMIT, PAGE_READWRITE));
        ASSERT_NE(region, nullptr) << r.what;
        const SIZE_T whole = (r.size + system_page - 1) / system_page * system_page;
        for (SIZE_T offset = 0; offset < whole; offset += system_page) {
            EXPECT_EQ(mapping_permissions(region + offset), "rw-p") << r.what << ", offset " << offset;
        }

        ASSERT_EQ(VirtualFree(region, 0, MEM_RELEASE), TRUE) << r.what;
        for (SIZE_T offset = 0; offset < whole; offset += system_page) {
            EXPECT_EQ(mapping_permissions(region + offset), "") << r.what << ", offset " << offset;
        }
    }
}

TEST(VirtualAlloc, RefusesWhatItDoesNotSupport)
{
    alignas(4096) static unsigned char somewhere[4096];
    struct request {
        const char *what;
        LPVOID address;
        SIZE_T size;
        DWORD allocation_type;
        DWORD protection;
    };
    const request refused[] = {
        {"a chosen address", somewhere, page_size, MEM_COMMIT, PAGE_READWRITE},
        {"size 0", NULL, 0, MEM_COMMIT, PAGE_READWRITE},
        {"a size no mapping can have", NULL, SIZE_MAX, MEM_COMMIT, PAGE_READWRITE},
        {"MEM_RESERVE alone", NULL, page_size, 0x2000, PAGE_READWRITE},
        {"MEM_COMMIT | MEM_RESERVE", NULL, page_size, MEM_COMMIT | 0x2000, PAGE_READWRITE},
        {"no allocation type", NULL, page_size, 0, PAGE_READWRITE},
        {"PAGE_READONLY", NULL, page_size, MEM_COMMIT, 0x02},
        {"PAGE_EXECUTE_READWRITE", NULL, page_size, MEM_COMMIT, 0x40},
        {"PAGE_NOACCESS", NULL, page_size, MEM_COMMIT, 0x01},
        {"no protection", NULL, page_size, MEM_COMMIT, 0},
    };
    for (const request &r : refused) {
        EXPECT_EQ(VirtualAlloc(r.address, r.size, r.allocation_type, r.protection), nullptr) << r.what;
    }
}

TEST(VirtualFree, RefusesWhatItDoesNotSupportAndLeavesThePageAlone)
{
    auto *region =
        static_cast<unsigned char *>(VirtualAlloc(NULL, 2 * page_size, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    memset(region, 0x5A, 2 * page_size);

    int on_the_stack = 0;
    struct release {
        const char *what;
        LPVOID address;
        SIZE_T size;
        DWORD free_type;
    };
    const release refused[] = {
        {"a size", region, 2 * page_size, MEM_RELEASE},
        {"MEM_DECOMMIT", region, 0, 0x4000},
        {"no free type", region, 0, 0},
        {"MEM_RELEASE | MEM_DECOMMIT", region, 0, MEM_RELEASE | 0x4000},
        {"an address inside the region", region + page_size, 0, MEM_RELEASE},
        {"an address it never returned", &on_the_stack, 0, MEM_RELEASE},
        {"NULL", NULL, 0, MEM_RELEASE},
    };
    for (const release &r : refused) {
        EXPECT_EQ(VirtualFree(r.address, r.size, r.free_type), FALSE) << r.what;
        ASSERT_TRUE(is_mapped(region, 2 * page_size)) << r.what;
    }
    EXPECT_EQ(region[0], 0x5A);
    EXPECT_EQ(region[2 * page_size - 1], 0x5A);

    EXPECT_EQ(VirtualFree(region, 0, MEM_RELEASE), TRUE);
    EXPECT_EQ(VirtualFree(region, 0, MEM_RELEASE), FALSE) << "a second release";
}

TEST(OpenProcess, GrantsAHandleToThisProcessAndClosesIt)
{
    const int before = open_descriptor_count();
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION, FALSE, static_cast<DWORD>(getpid()));
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(open_descriptor_count(), before + 1);

    EXPECT_EQ(CloseHandle(process), TRUE);
    EXPECT_EQ(open_descriptor_count(), before);
    EXPECT_EQ(CloseHandle(process), FALSE) << "a second close";
}

TEST(OpenProcess, RefusesWhatItDoesNotSupport)
{
    // A pid that was in use a moment ago and is free now.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(child, nullptr, 0), child);

    const DWORD self = static_cast<DWORD>(getpid());
    struct request {
        const char *what;
        DWORD desired_access;
        BOOL inherit_handle;
        DWORD process_id;
    };
    const request refused[] = {
        {"process 0", PROCESS_VM_OPERATION, FALSE, 0},
        {"a process that has exited", PROCESS_VM_OPERATION, FALSE, static_cast<DWORD>(child)},
        {"a pid beyond pid_t", PROCESS_VM_OPERATION, FALSE, DWORD{INT_MAX} + 1},
        {"the largest pid", PROCESS_VM_OPERATION, FALSE, UINT32_MAX},
        {"an inheritable handle", PROCESS_VM_OPERATION, TRUE, self},
        {"PROCESS_ALL_ACCESS", 0x1FFFFF, FALSE, self},
        {"PROCESS_VM_OPERATION | PROCESS_VM_READ", PROCESS_VM_OPERATION | 0x0010, FALSE, self},
        {"no access", 0, FALSE, self},
    };
    const int before = open_descriptor_count();
    for (const request &r : refused) {
        EXPECT_EQ(OpenProcess(r.desired_access, r.inherit_handle, r.process_id), nullptr) << r.what;
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

// Lowers this process's limit on open descriptors for as long as it lives.
class DescriptorLimit {
public:
    explicit DescriptorLimit(rlim_t soft)
    {
        if (getrlimit(RLIMIT_NOFILE, &saved_) == 0) {
            rlimit lowered = saved_;
            lowered.rlim_cur = soft;
            set_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        }
    }
    ~DescriptorLimit()
    {
        if (set_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
        }
    }
    bool set() const { return set_; }

private:
    rlimit saved_ = {};
    bool set_ = false;
};

TEST(OpenProcess, RefusesWhenNoDescriptorIsLeft)
{
    // A process at its limit of open files: the kernel refuses the pidfd
    // (EMFILE) for a process that exists, so OpenProcess must give up and
    // keep nothing of it.
    const DWORD self = static_cast<DWORD>(getpid());
    const int before = open_descriptor_count();
    {
        DescriptorLimit none_left(0);
        ASSERT_TRUE(none_left.set());
        EXPECT_EQ(OpenProcess(PROCESS_VM_OPERATION, FALSE, self), nullptr);
    }
    EXPECT_EQ(open_descriptor_count(), before);

    // And nothing of it stands in the way once descriptors are free again.
    HANDLE process = OpenProcess(PROCESS_VM_OPERATION, FALSE, self);
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(CloseHandle(process), TRUE);
}

TEST(CloseHandle, RefusesWhatItDidNotHandOut)
{
    int descriptor = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    int on_the_stack = 0;

    EXPECT_EQ(CloseHandle(NULL), FALSE);
    EXPECT_EQ(CloseHandle(&on_the_stack), FALSE);
    // The value a careless stand-in would use as the handle of this
    // descriptor: it must not close someone else's file.
    EXPECT_EQ(CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(descriptor))), FALSE);
    EXPECT_TRUE(is_open(descriptor));
    close(descriptor);
}

TEST(CloseHandle, AHandleOnDescriptorZeroIsNotNull)
{
    int saved_stdin = fcntl(0, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved_stdin, 0);
    ASSERT_EQ(close(0), 0);

    HANDLE process = OpenProcess(PROCESS_VM_OPERATION, FALSE, static_cast<DWORD>(getpid()));
    EXPECT_NE(process, nullptr);
    EXPECT_TRUE(is_open(0)) << "the process descriptor should have taken number 0";
    EXPECT_EQ(CloseHandle(process), TRUE);
    EXPECT_FALSE(is_open(0));

    ASSERT_EQ(dup2(saved_stdin, 0), 0);
    close(saved_stdin);
}

} // namespace
