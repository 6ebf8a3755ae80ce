#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.h"
#include "tests/host/web/WebHostSupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::MemoryRequest;
using test::Serve;
using test::Site;

// What the fence hook does: at the at-th call that reaches beneath the
// folder `root` for a path through its entry `entry`, after the request's
// checks, the entry is put aside (when there is one) and a link of this text
// takes its place while that call reaches beneath the folder (lasting: until
// the request ends).
struct Swap {
    std::string root, entry, target;
    int at = 1;
    bool lasting = false;
    int seen = 0;
    bool swapped = false, done = false;

    void Restore() {
        if (!swapped) return;
        swapped = false;
        const std::string path = root + "/" + entry;
        unlink(path.c_str());
        std::rename((path + ".away").c_str(), path.c_str());
    }
};
Swap gSwap;

void SwapEntry(const char* folder, const char* rest) {
    if (!rest) {
        if (!gSwap.lasting) gSwap.Restore();
        return;
    }
    if (gSwap.target.empty() || gSwap.root != folder || std::string(rest).rfind(gSwap.entry, 0) != 0) return;
    if (++gSwap.seen != gSwap.at) return;
    gSwap.swapped = gSwap.done = true;
    const std::string path = gSwap.root + "/" + gSwap.entry;
    std::rename(path.c_str(), (path + ".away").c_str());
    EXPECT_EQ(symlink(gSwap.target.c_str(), path.c_str()), 0);
}

// A page that does `body` with its tag's errors kept, then shows the error
// between brackets.
std::string Reporting(int tag, const std::string& error, const std::string& body) {
    return ".global " + error + " line\n.segment main entry\n    tagerror " + std::to_string(tag) + ", 0\n" + body +
           "    pushc \"[\"\n    pushg " + error + "\n    cat\n    pushc \"]\"\n    cat\n    out\n.end\n";
}

std::string Printing(const std::string& text) { return ".segment main entry\n    pushc \"" + text + "\"\n    out\n.end\n"; }

const char kUploadPage[] = R"(.segment main entry
    exit
.function Vorn_ValidateFileUpload(field, file, type)
    pushi 1000
    ret
.function Vorn_ProcessFileUpload(field, file, status, path, type, size)
    pushc "got "
    pushl size
    cat
    out
    pushi 1
    ret
.end
)";

constexpr int kRounds = 4;     // the links each feature is tried with
constexpr int kMostCalls = 12; // more calls through the entry than a feature makes

class Fences : public ::testing::Test {
protected:
    void SetUp() override {
        platform::test_hooks::SetFenceHook(&SwapEntry);
        outside = site.registry.dir / "outside";
        fs::create_directories(outside);
        fs::create_directories(site.data + "/sub");
        site.Registry(std::string("libraries[] = d,vornsql,") + VORN_VORNSQL + "\n");
        // Each feature's file inside, and its twin outside that following
        // the link would reach. Pages get a name of their own each round:
        // the script cache would answer a name it read before unopened.
        for (int round = 0; round < kRounds; ++round) {
            for (const std::string name : {"page", "done"}) {
                site.Script("sub/" + name + std::to_string(round) + ".vrc", Printing("inside"));
                WriteOutside(name + std::to_string(round) + ".vrc", Printing("OUTSIDE"));
            }
            site.Script("do" + std::to_string(round) + ".vrc",
                        Reporting(3, "VrDO_Error", "    pushc \"sub/done" + std::to_string(round) + ".vrc\"\n    op_do_file\n"));
        }
        test::WriteText(site.data + "/sub/in.txt", "inside\n");
        test::WriteText(outside / "in.txt", "OUTSIDE\n");
        site.Script("import.vrc", Reporting(2, "VrIMPORT_Error",
                                            "    pushc \"sub/in.txt\"\n    pushc \"|\"\n    pushc \"line\"\n"
                                            "    import read\nagain:\n    pushg line\n    out\n    import_loop again\n"
                                            "read:\n"));
        site.Script("export.vrc", Reporting(4, "VrEXPORT_Error",
                                            "    pushc \"written\"\n    popg line\n    pushc \"sub/out.txt\"\n"
                                            "    pushc \"|\"\n    pushc \"line\"\n    export\n"));
        site.Script("lock.vrc", Reporting(23, "VrLOCKFILE_Error",
                                          "    pushc \"sub/held\"\n    lockfile\n    pushg VrLOCKFILE_Error\n"
                                          "    isnull\n    jmp_eq failed\n    lockfile_end\nfailed:\n"));
        for (const char* type : {"xbase3", "vornsql"}) {
            const std::string file = std::string("sub/") + (type[0] == 'x' ? "table.dbf" : "book");
            const std::string fields = type[0] == 'x' ? "NAME CHAR(10)" : "";
            site.Script(std::string("make-") + type + ".vrc",
                        Reporting(42, "VrCREATE_Error",
                                  "    pushc \"db\"\n    pushc \"" + file + "\"\n    pushc \"" + type + "\"\n    pushc \"" +
                                      fields + "\"\n    dbcreate\n"));
            site.Script(std::string("open-") + type + ".vrc",
                        Reporting(28, "VrOPEN_Error",
                                  "    pushc \"db\"\n    pushc \"" + file + "\"\n    pushc \"\"\n    pushc \"" + type +
                                      "\"\n    pushc \"\"\n    pushc \"\"\n    dbopen\n"));
            EXPECT_EQ(Run("/make-" + std::string(type) + ".vrc"), "[]");
        }
        site.Script("upload.vrc", kUploadPage);
        // The databases' twins outside.
        for (const auto& entry : fs::directory_iterator(site.data + "/sub"))
            if (entry.path().filename() != "in.txt") fs::copy(entry.path(), outside / entry.path().filename(), fs::copy_options::recursive);
        ASSERT_EQ(symlink(outside.c_str(), (site.root + "/hop").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (site.data + "/hop").c_str()), 0);
        fs::create_directories(site.root + "/near");
        fs::create_directories(site.data + "/near");
        fs::copy(site.root + "/sub", site.root + "/near", fs::copy_options::recursive);
        fs::copy(site.data + "/sub", site.data + "/near", fs::copy_options::recursive);
    }
    void TearDown() override {
        platform::test_hooks::SetFenceHook(nullptr);
        gSwap = Swap{};
    }

    void WriteOutside(const std::string& name, const std::string& source) {
        test::Bytes bytes = test::Assembled(source);
        test::WriteText(outside / name, std::string(bytes.begin(), bytes.end()));
    }
    std::string Run(const std::string& page, const std::string& body = "") {
        std::map<std::string, std::string> more;
        if (!body.empty())
            more = {{"REQUEST_METHOD", "POST"},
                    {"CONTENT_TYPE", "multipart/form-data; boundary=q"},
                    {"CONTENT_LENGTH", std::to_string(body.size())}};
        MemoryRequest request(site.Request(page, "", more), body);
        Serve(request);
        return request.response;
    }

    Site site;
    fs::path outside;
};

// Every file a page runs, reads, writes, locks or opens as a table or
// database, and an upload's temporary file, with a folder of its root swapped
// for a link at the moment it is opened: a link out, or a link to a link
// out, reaches nothing outside, and a link that stays inside still works.
TEST_F(Fences, AFolderSwappedForALinkOutLeadsNowhere) {
    const std::string scriptRefusal = "outside the configured script directory";
    const std::string dataRefusal = "outside the configured data directory";
    const std::string upload =
        "--q\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\n"
        "hello\r\n--q--\r\n";
    struct Feature {
        const char* what;
        bool inScripts;     // the swapped entry lies in the page root, else in the data folder
        const char* entry;  // the entry swapped
        const char* page;
        const char* inside; // what the page shows when it works
        const char* made;    // a file it would make outside ("" none)
    } features[] = {
        {"page load", true, "sub", "/sub/page#.vrc", "inside", ""},
        {"VrDO", true, "sub", "/do#.vrc", "inside[]", ""},
        {"VrIMPORT", false, "sub", "/import.vrc", "inside[]", ""},
        {"VrEXPORT", false, "sub", "/export.vrc", "[]", "out.txt"},
        {"VrLOCKFILE", false, "sub", "/lock.vrc", "[]", "held.lck"},
        {"xBase open", false, "sub", "/open-xbase3.vrc", "[]", ""},
        {"SQL open", false, "sub", "/open-vornsql.vrc", "[]", ""},
        {"upload", false, "VORN_FUP", "/upload.vrc", "got 5", "VORN_FUP.0"},
    };
    struct Link {
        const char* what;
        const char* target; // OUT: the outside folder; for an upload's name, OUT/<name>
        bool out;
    } links[] = {
        {"no swap", "", false},
        {"a link out", "OUT", true},
        {"a link to a link out", "hop", true},
        {"a link inside", "near", false},
    };
    static_assert(sizeof links / sizeof links[0] == kRounds);
    for (const Feature& f : features) {
        for (int round = 0; round < kRounds; ++round) {
            const Link& link = links[round];
            std::string page = f.page;
            if (page.find('#') != std::string::npos) page.replace(page.find('#'), 1, std::to_string(round));
            const bool file = std::string(f.entry) == "VORN_FUP";
            if (file && std::string(link.target) == "near") continue; // a name made anew has no twin inside
            SCOPED_TRACE(std::string(f.what) + " through " + link.what);
            const std::string root = f.inScripts ? site.root : site.data;
            std::string target = link.target;
            if (target == "OUT") target = outside.string() + (file ? "/VORN_FUP.0" : "");
            if (target == "hop" && file) target = "hop/VORN_FUP.0";
            // Swapped at each of the feature's calls in turn, its open among
            // them: a link out for that call alone, one inside from then on.
            int refused = 0;
            for (int at = 1; at <= (link.out ? kMostCalls : 1); ++at) {
                SCOPED_TRACE("swapped at call " + std::to_string(at));
                gSwap = Swap{root, file ? "VORN_FUP.0" : f.entry, target, at, !link.out};
                const std::string shown = Run(page, file ? upload : "");
                gSwap.Restore();
                // A lock whose release was refused stays behind.
                for (const char* folder : {"/sub/", "/near/"}) fs::remove(site.data + folder + "held.lck");
                if (!gSwap.done && (at > 1 || target.empty())) break;
                EXPECT_TRUE(gSwap.done) << "the hook ran";
                EXPECT_EQ(shown.find("OUTSIDE"), std::string::npos) << shown;
                if (*f.made) {
                    EXPECT_FALSE(fs::exists(outside / f.made)) << f.made;
                }
                if (!link.out) {
                    EXPECT_NE(shown.find(f.inside), std::string::npos) << shown;
                } else if (!file) {
                    // A refused question the feature can do without (is the
                    // file still the one opened?) may leave it working.
                    refused += shown.find(f.inside) == std::string::npos &&
                               shown.find(f.inScripts ? scriptRefusal : dataRefusal) != std::string::npos;
                }
            }
            if (link.out && !file) {
                EXPECT_GT(refused, 0) << "the open was refused";
            }
        }
    }
}

} // namespace
} // namespace vorn
