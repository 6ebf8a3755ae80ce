#include "platform/Errors.h"
#include "platform/Files.h"

#include "tests/platform/PlatformTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn::platform;
using vorn::platform::test::ReadText;
using vorn::platform::test::ScratchDir;
using vorn::platform::test::WriteText;

namespace {

// What the fence hook does once: the folder "sub" of the fenced root is put
// aside and a link of this text takes its place, between the caller's check
// and the call's walk.
struct Swap {
    std::string root;   // the fence's folder
    std::string target; // the link's text; empty: no swap
    bool done = false;
};
Swap gSwap;

void SwapSub(const char* folder, const char* rest) {
    if (!rest || gSwap.done || gSwap.target.empty() || gSwap.root != folder) return;
    gSwap.done = true;
    const std::string sub = gSwap.root + "/sub";
    ASSERT_EQ(std::rename(sub.c_str(), (sub + ".away").c_str()), 0);
    ASSERT_EQ(symlink(gSwap.target.c_str(), sub.c_str()), 0);
}

std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    return names;
}

class PlatformFences : public ::testing::TestWithParam<bool> {
public:
    void SetUp() override {
        ASSERT_TRUE(scratch.Ok());
        test_hooks::ForceFenceWalk(GetParam());
        test_hooks::SetFenceHook(&SwapSub);
    }
    void TearDown() override {
        test_hooks::SetFenceHook(nullptr);
        test_hooks::ForceFenceWalk(false);
        gSwap = Swap{};
    }

    // root/sub/file.txt "in", root/other/file.txt "near", out/file.txt
    // "OUT"; root/hop a link out, root/back an absolute link to root/other.
    void Build(const std::string& base) {
        root = base + "/root";
        out = base + "/out";
        for (const std::string& dir : {base, root, root + "/sub", root + "/other", out}) mkdir(dir.c_str(), 0755);
        WriteText(root + "/sub/file.txt", "in");
        WriteText(root + "/other/file.txt", "near");
        WriteText(root + "/keep.txt", "kept");
        WriteText(out + "/file.txt", "OUT");
        symlink(out.c_str(), (root + "/hop").c_str());
        symlink((root + "/other").c_str(), (root + "/back").c_str());
    }
    FencedPath In(const std::string& path) { return FencedPath(path.c_str(), root.size()); }

    ScratchDir scratch;
    std::string root, out;
};

// Every call a request makes on a root, with "sub" swapped for a link at
// the moment of the call: a link out, or through another link out, leads
// nowhere (EXDEV) and leaves the outside as it was; a link that stays inside
// is followed as the system would.
TEST_P(PlatformFences, ASwappedFolderLeadsNowhereOutside) {
    struct Operation {
        const char* what;
        std::function<bool(PlatformFences&, std::string&)> run; // the text read, when it reads
    } operations[] = {
        {"read", [](PlatformFences& t, std::string& read) {
             FileHandle file;
             const std::string path = t.root + "/sub/file.txt";
             if (!file.Open(t.In(path), kOpenRead)) return false;
             read.resize(16);
             read.resize(static_cast<size_t>(file.Read(read.data(), 16)));
             return true;
         }},
        {"create", [](PlatformFences& t, std::string&) {
             FileHandle file;
             const std::string path = t.root + "/sub/new.txt";
             return file.Open(t.In(path), kOpenWrite | kOpenCreate);
         }},
        {"stat", [](PlatformFences& t, std::string& read) {
             FileInfo info;
             const std::string path = t.root + "/sub/file.txt";
             if (!StatPath(t.In(path), info)) return false;
             read = info.size == 4 ? "near" : "in";
             return true;
         }},
        {"list", [](PlatformFences& t, std::string&) {
             DirectoryReader reader;
             const std::string path = t.root + "/sub";
             return reader.Open(t.In(path));
         }},
        {"delete", [](PlatformFences& t, std::string&) {
             const std::string path = t.root + "/sub/file.txt";
             return DeleteFile(t.In(path));
         }},
        {"rename away", [](PlatformFences& t, std::string&) {
             const std::string from = t.root + "/sub/file.txt", to = t.root + "/moved.txt";
             return RenameFile(t.In(from), t.In(to));
         }},
        {"rename in", [](PlatformFences& t, std::string&) {
             const std::string from = t.root + "/keep.txt", to = t.root + "/sub/taken.lck";
             return RenameFileNoReplace(t.In(from), t.In(to));
         }},
        {"copy over", [](PlatformFences& t, std::string&) {
             const std::string from = t.root + "/keep.txt", to = t.root + "/sub/file.txt";
             return CopyFile(t.In(from), t.In(to));
         }},
        {"make a folder", [](PlatformFences& t, std::string&) {
             const std::string path = t.root + "/sub/made";
             return MakeDirectory(t.In(path));
         }},
        {"touch", [](PlatformFences& t, std::string&) {
             const std::string path = t.root + "/sub/file.txt";
             return SetModifiedTime(t.In(path), 12345) && ChangeMode(t.In(path), 0600);
         }},
    };
    struct Link {
        const char* what;
        std::string target; // in root's terms: ROOT and OUT are replaced
        const char* reached; // "" when refused
    } links[] = {
        {"no swap", "", "in"},
        {"a link out", "OUT", ""},
        {"a relative link out", "../out", ""},
        {"a link to a link out", "hop", ""},
        {"a link to a link to a link out", "ROOT/hop", ""},
        {"a relative link inside", "other", "near"},
        {"an absolute link inside", "ROOT/other", "near"},
        {"a link to an absolute link inside", "back", "near"},
    };
    int round = 0;
    for (const Operation& op : operations) {
        for (const Link& link : links) {
            SCOPED_TRACE(std::string(op.what) + " through " + link.what + (GetParam() ? ", walked" : ""));
            Build(scratch / std::to_string(round++));
            std::string target = link.target;
            if (target.rfind("ROOT", 0) == 0) target = root + target.substr(4);
            if (target == "OUT") target = out;
            struct stat before{};
            ASSERT_EQ(stat((out + "/file.txt").c_str(), &before), 0);
            gSwap = Swap{root, target};
            std::string read;
            const bool reached = op.run(*this, read);
            const int error = LastError();
            EXPECT_EQ(gSwap.done, !target.empty()) << "the hook ran";
            EXPECT_EQ(reached, *link.reached != '\0') << LastErrorText();
            if (!reached && *link.reached) continue;
            if (reached && !read.empty()) {
                EXPECT_EQ(read, link.reached);
            }
            if (!*link.reached) {
                EXPECT_TRUE(IsOutsideFence(error)) << error;
            }
            // The outside is as it was, whatever the call.
            EXPECT_EQ(Names(out), std::vector<std::string>{"file.txt"});
            EXPECT_EQ(ReadText(out + "/file.txt"), "OUT");
            struct stat after{};
            ASSERT_EQ(stat((out + "/file.txt").c_str(), &after), 0);
            EXPECT_EQ(after.st_mtime, before.st_mtime);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
    }
}

// Paths without links, nested and with "..", work as they always did, in
// both ways of reaching beneath; ".." above the root is refused.
TEST_P(PlatformFences, OrdinaryNestedPathsKeepWorking) {
    root = scratch.Path();
    auto in = [&](const std::string& rest) { return root + "/" + rest; };
    std::string paths[] = {in("a"), in("a/b"), in("a/b/c"), in("a/b/c/f.txt"), in("a/b/../b/c/g.txt"),
                           in("a/b/c/../../x"), in("a/../../escape.txt"), in("a/b/c/h.txt")};
    EXPECT_TRUE(MakeDirectory(In(paths[0])));
    EXPECT_TRUE(MakeDirectory(In(paths[1])));
    EXPECT_TRUE(MakeDirectory(In(paths[2])));
    {
        FileHandle file;
        ASSERT_TRUE(file.Open(In(paths[3]), kOpenWrite | kOpenCreate)) << LastErrorText();
        EXPECT_EQ(file.Write("abc", 3), 3);
    }
    EXPECT_TRUE(RenameFile(In(paths[3]), In(paths[4])));
    EXPECT_EQ(ReadText(in("a/b/c/g.txt")), "abc");
    EXPECT_TRUE(MakeDirectory(In(paths[5])));
    struct stat st{};
    EXPECT_EQ(stat(in("a/x").c_str(), &st), 0);
    FileHandle escape;
    EXPECT_FALSE(escape.Open(In(paths[6]), kOpenWrite | kOpenCreate));
    EXPECT_TRUE(IsOutsideFence(LastError()));
    EXPECT_TRUE(CopyFile(In(paths[4]), In(paths[7])));
    bool exists = false;
    EXPECT_TRUE(PathExists(In(paths[7]), exists));
    EXPECT_TRUE(exists);
    EXPECT_TRUE(PathExists(In(in("a/none/none.txt")), exists));
    EXPECT_FALSE(exists);
    DirectoryReader reader;
    ASSERT_TRUE(reader.Open(In(paths[2])));
    int names = 0;
    while (reader.Next()) ++names;
    EXPECT_EQ(names, 4); // ".", "..", g.txt, h.txt
    EXPECT_TRUE(ExchangeFiles(In(paths[4]), In(paths[7]), nullptr, 0));
    EXPECT_TRUE(DeleteFile(In(paths[4])));
    EXPECT_TRUE(DeleteFile(In(paths[7])));
    EXPECT_TRUE(RemoveDirectory(In(paths[2])));
    // The root itself is opened, never named: no name to remove or rename.
    EXPECT_FALSE(RemoveDirectory(In(root)));
    EXPECT_TRUE(PathExists(In(root), exists));
    EXPECT_TRUE(exists);
}

INSTANTIATE_TEST_SUITE_P(Both, PlatformFences, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Walked" : "Openat2"; });

} // namespace
