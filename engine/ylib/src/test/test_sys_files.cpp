/*
 * Checks the qeSys calls that name result codes, stat, create, rename and remove files, walk and
 * delete trees, and read resource files. The file and tree tests build real entries below a
 * TempDir with POSIX calls and WriteFile, then compare the returned result with what the disk or
 * the output buffer holds afterwards. Walks report to a Recorder, which stores paths relative to
 * the root so that they can be compared with fixed lists. Several tests depend on the disk state
 * left by their earlier steps, so reordering steps or table rows can change what they prove. Calls
 * expected to log run inside a gtest stderr capture, and only one such capture may be open at a
 * time.
 */
#include <gtest/gtest.h>
#include <qesdk/ylib/sys.h>

#include "test_sys_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

using qeSysTest::ReadFile;
using qeSysTest::TempDir;
using qeSysTest::WriteFile;

namespace
{
    // Uses lstat, so a symbolic link counts as existing even when its target does not. With stat,
    // a dangling link that was left behind would look removed.
    bool Exists(const std::string& path)
    {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    // Records every callback of a walk as (path relative to the root, is dir);
    // the root itself is recorded as ".".
    struct Recorder
    {
        std::string                               m_Root;
        std::vector<std::pair<std::string, bool>> m_Calls;

        // Static so that it can be passed as a plain function pointer; the walk hands the Recorder
        // back through context. The prefix test includes the slash, so with root "/t/root" the
        // path "/t/root/sub" becomes "sub", while "/t/rootx" is not taken for an entry of the
        // root. A path outside the root is kept whole and so shows up in a comparison.
        static void Callback(void* context, const char* path, bool is_dir)
        {
            Recorder* r = (Recorder*)context;
            std::string p = path;
            if (p == r->m_Root)
                p = ".";
            else if (p.compare(0, r->m_Root.size() + 1, r->m_Root + "/") == 0)
                p = p.substr(r->m_Root.size() + 1);
            r->m_Calls.push_back({p, is_dir});
        }

        // Returns the position of the first call with this path, or (size_t)-1 if there was none.
        // That value is larger than every real index, so a less-than check proves an order only
        // once both paths are known to be present.
        size_t IndexOf(const std::string& path) const
        {
            for (size_t i = 0; i < m_Calls.size(); ++i)
            {
                if (m_Calls[i].first == path)
                    return i;
            }
            return (size_t)-1;
        }
    };

    // root/a.txt, root/sub/b.txt, root/sub/deeper/c.txt
    void MakeSmallTree(const std::string& root)
    {
        // The ASSERT macros need a function returning void, and on failure they leave only this
        // helper, not the calling test. Parents are made before children because mkdir creates a
        // single level.
        ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((root + "/sub/deeper").c_str(), 0777), 0);
        WriteFile(root + "/a.txt", "a");
        WriteFile(root + "/sub/b.txt", "bb");
        WriteFile(root + "/sub/deeper/c.txt", "ccc");
    }

    // Below root, nested folders whose full path is about 1000 characters;
    // returns that folder. An entry of 30 characters in it no longer fits.
    std::string MakeDeepFolder(const std::string& root)
    {
        std::string path = root;
        // Each round adds a slash and 199 characters, which keeps every name below the usual 255
        // character limit for one name. A root of 20 characters grows to 220, 420, 620 and 820,
        // where the loop ends.
        while (path.size() < 1000 - 200)
        {
            path += "/" + std::string(199, 'd');
            EXPECT_EQ(mkdir(path.c_str(), 0777), 0);
        }
        // The last name fills the path up to exactly 1000 characters: from 820 it takes the slash
        // and 1000 - 820 - 1 = 179 letters. The result is therefore the same length whatever the
        // length of the temporary folder's own path.
        path += "/" + std::string(1000 - path.size() - 1, 'e');
        // EXPECT rather than ASSERT, since an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(mkdir(path.c_str(), 0777), 0);
        EXPECT_EQ(path.size(), 1000u);
        return path;
    }
}

TEST(SysResult, EveryResultHasItsText)
{
    // The 33 values from 0 to -32 and RESULT_UNKNOWN are each listed once. A new result code needs
    // a row here as well as a new bound in the loop below.
    const std::pair<qeSys::Result, const char*> cases[] = {
        {qeSys::RESULT_OK, "OK"},         {qeSys::RESULT_PERM, "PERM"},     {qeSys::RESULT_NOENT, "NOENT"},
        {qeSys::RESULT_SRCH, "SRCH"},     {qeSys::RESULT_INTR, "INTR"},     {qeSys::RESULT_IO, "IO"},
        {qeSys::RESULT_NXIO, "NXIO"},     {qeSys::RESULT_2BIG, "2BIG"},     {qeSys::RESULT_NOEXEC, "NOEXEC"},
        {qeSys::RESULT_BADF, "BADF"},     {qeSys::RESULT_CHILD, "CHILD"},   {qeSys::RESULT_DEADLK, "DEADLK"},
        {qeSys::RESULT_NOMEM, "NOMEM"},   {qeSys::RESULT_ACCES, "ACCES"},   {qeSys::RESULT_FAULT, "FAULT"},
        {qeSys::RESULT_BUSY, "BUSY"},     {qeSys::RESULT_EXIST, "EXIST"},   {qeSys::RESULT_XDEV, "XDEV"},
        {qeSys::RESULT_NODEV, "NODEV"},   {qeSys::RESULT_NOTDIR, "NOTDIR"}, {qeSys::RESULT_ISDIR, "ISDIR"},
        {qeSys::RESULT_INVAL, "INVAL"},   {qeSys::RESULT_NFILE, "NFILE"},   {qeSys::RESULT_MFILE, "MFILE"},
        {qeSys::RESULT_NOTTY, "NOTTY"},   {qeSys::RESULT_TXTBSY, "TXTBSY"}, {qeSys::RESULT_FBIG, "FBIG"},
        {qeSys::RESULT_NOSPC, "NOSPC"},   {qeSys::RESULT_SPIPE, "SPIPE"},   {qeSys::RESULT_ROFS, "ROFS"},
        {qeSys::RESULT_MLINK, "MLINK"},   {qeSys::RESULT_PIPE, "PIPE"},     {qeSys::RESULT_NOTEMPTY, "NOTEMPTY"},
        {qeSys::RESULT_UNKNOWN, "UNKNOWN"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(qeSys::ResultToString(c.first), c.second) << c.first;
    // The values are contiguous from 0 to -32, then -1000.
    for (int v = 0; v >= -32; --v)
        EXPECT_STRNE(qeSys::ResultToString((qeSys::Result)v), "RESULT_UNDEFINED") << v;
    // These values lie just outside the defined ones: one below the contiguous range, one above
    // zero, and one next to -1000. They must get the fallback text and not that of a neighbour.
    EXPECT_STREQ(qeSys::ResultToString((qeSys::Result)-33), "RESULT_UNDEFINED");
    EXPECT_STREQ(qeSys::ResultToString((qeSys::Result)1), "RESULT_UNDEFINED");
    EXPECT_STREQ(qeSys::ResultToString((qeSys::Result)-999), "RESULT_UNDEFINED");
}

TEST(SysResult, ErrnoMapsByName)
{
    // The mapping has to go by name, because errno numbers differ from the result values. On Linux
    // ENOTEMPTY is 39, for example, while the contiguous results end at -32, so negating errno
    // would not give a valid result.
    const std::pair<int, qeSys::Result> cases[] = {
        {EPERM, qeSys::RESULT_PERM},       {ENOENT, qeSys::RESULT_NOENT},   {EIO, qeSys::RESULT_IO},
        {EDEADLK, qeSys::RESULT_DEADLK},   {EBUSY, qeSys::RESULT_BUSY},     {EEXIST, qeSys::RESULT_EXIST},
        {ENOTDIR, qeSys::RESULT_NOTDIR},   {EINVAL, qeSys::RESULT_INVAL},   {ENOTTY, qeSys::RESULT_NOTTY},
        {ETXTBSY, qeSys::RESULT_TXTBSY},   {EFBIG, qeSys::RESULT_FBIG},     {ENOSPC, qeSys::RESULT_NOSPC},
        {EPIPE, qeSys::RESULT_PIPE},       {ENOTEMPTY, qeSys::RESULT_NOTEMPTY},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qeSys::ErrnoToResult(c.first), c.second) << c.first;

    // Zero is among the unmapped values: it becomes RESULT_UNKNOWN, not RESULT_OK. The conversion
    // is thus meant for use after a call has failed, not as a test for success.
    for (int unmapped : {EAGAIN, ENAMETOOLONG, 0})
    {
        // The capture starts anew for each value, so the number found in the log must come from
        // this conversion and not from the one before.
        testing::internal::CaptureStderr();
        EXPECT_EQ(qeSys::ErrnoToResult(unmapped), qeSys::RESULT_UNKNOWN);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Unknown result code " + std::to_string(unmapped)), std::string::npos) << log;
    }
}

TEST(SysFiles, StatAndIsDir)
{
    TempDir tmp;
    std::string file = tmp / "file.bin";
    WriteFile(file, "12345");
    // utimes takes the access time first and the modification time second. The two differ widely
    // so that swapped fields would be noticed, and whole seconds leave nothing to round.
    struct timeval times[2] = {{1000000, 0}, {2000000000, 0}};
    ASSERT_EQ(utimes(file.c_str(), times), 0);

    qeSys::StatInfo st = {};
    ASSERT_EQ(qeSys::Stat(file.c_str(), &st), qeSys::RESULT_OK);
    EXPECT_EQ(st.m_Size, 5u);
    // The mask keeps only the file type bits, and 0x8000 marks a regular file. The permission bits
    // are left out because they depend on the umask of the process running the test.
    EXPECT_EQ(st.m_Mode & 0xF000, 0x8000u);
    EXPECT_EQ(st.m_AccessTime, 1000000u);
    EXPECT_EQ(st.m_ModifiedTime, 2000000000u);
    EXPECT_TRUE(qeSys::StatIsFile(&st));
    EXPECT_FALSE(qeSys::StatIsDir(&st));

    ASSERT_EQ(qeSys::Stat(tmp.m_Path.c_str(), &st), qeSys::RESULT_OK);
    EXPECT_TRUE(qeSys::StatIsDir(&st));
    EXPECT_FALSE(qeSys::StatIsFile(&st));
    EXPECT_EQ(qeSys::Stat((tmp / "missing").c_str(), &st), qeSys::RESULT_NOENT);

    // IsDir answers with a result code, not a bool, so its value must be compared with RESULT_OK.
    // An existing file gives UNKNOWN, which keeps it apart from a missing path (NOENT) and from a
    // path that runs through a file (NOTDIR).
    const std::pair<std::string, qeSys::Result> is_dir[] = {
        {tmp.m_Path, qeSys::RESULT_OK},
        {file, qeSys::RESULT_UNKNOWN},
        {tmp / "missing", qeSys::RESULT_NOENT},
        {file + "/below", qeSys::RESULT_NOTDIR},
    };
    for (const auto& c : is_dir)
        EXPECT_EQ(qeSys::IsDir(c.first.c_str()), c.second) << c.first;

    EXPECT_TRUE(qeSys::PathExists(file.c_str()));
    EXPECT_TRUE(qeSys::PathExists(tmp.m_Path.c_str()));
    EXPECT_TRUE(qeSys::ResourcePathExists(file.c_str()));
    EXPECT_FALSE(qeSys::PathExists((tmp / "missing").c_str()));
    EXPECT_FALSE(qeSys::ResourcePathExists((tmp / "missing").c_str()));
}

TEST(SysFiles, MakeAndRemove)
{
    TempDir tmp;
    std::string dir = tmp / "d";
    EXPECT_EQ(qeSys::MakeDirectory(dir.c_str()), qeSys::RESULT_OK);
    EXPECT_EQ(qeSys::MakeDirectory(dir.c_str()), qeSys::RESULT_EXIST);
    // Only the last level is created: with "no" missing, "no/parents" fails instead of making
    // both.
    EXPECT_EQ(qeSys::MakeDirectory((tmp / "no/parents").c_str()), qeSys::RESULT_NOENT);

    WriteFile(dir + "/f", "x");
    // The file written just above makes the folder refuse removal. The steps that follow empty it
    // first, and only then does the same call succeed.
    EXPECT_EQ(qeSys::RemoveDirectory(dir.c_str()), qeSys::RESULT_NOTEMPTY);
    // Each remove call handles one kind of entry: RemoveFile leaves a folder alone, even though
    // the path exists.
    EXPECT_EQ(qeSys::RemoveFile(dir.c_str()), qeSys::RESULT_ISDIR);
    EXPECT_EQ(qeSys::RemoveFile((dir + "/f").c_str()), qeSys::RESULT_OK);
    EXPECT_EQ(qeSys::RemoveFile((dir + "/f").c_str()), qeSys::RESULT_NOENT);
    EXPECT_EQ(qeSys::RemoveDirectory(dir.c_str()), qeSys::RESULT_OK);
    EXPECT_FALSE(Exists(dir));
    EXPECT_EQ(qeSys::RemoveDirectory(dir.c_str()), qeSys::RESULT_NOENT);
}

TEST(SysFiles, RenameReplacesInOneStep)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "other").c_str(), 0777), 0);
    ASSERT_EQ(mkdir((tmp / "folder").c_str(), 0777), 0);

    struct Case
    {
        const char*   m_Source;
        const char*   m_Destination;
        // Whether the test puts an old file at the destination first. It stays false for "folder",
        // which exists as a directory made above and must not be written to as a file.
        bool          m_DestinationExists;
        qeSys::Result m_Result;
    };
    const Case cases[] = {
        {"save.tmp", "save", true, qeSys::RESULT_OK},         // replaces the old file
        {"fresh.tmp", "fresh", false, qeSys::RESULT_OK},      // new name
        {"move.tmp", "other/moved", false, qeSys::RESULT_OK}, // into another folder
        {"into_dir.tmp", "folder", false, qeSys::RESULT_ISDIR},
        {"missing.tmp", "target", false, qeSys::RESULT_NOENT},
    };
    for (const Case& c : cases)
    {
        std::string src = tmp / c.m_Source;
        std::string dst = tmp / c.m_Destination;
        // The missing source is the one case whose file is not created. The others get contents
        // holding their own name, so the check below can tell that the right file arrived.
        if (strcmp(c.m_Source, "missing.tmp") != 0)
            WriteFile(src, std::string("new ") + c.m_Source);
        if (c.m_DestinationExists)
            WriteFile(dst, "old contents");
        // The destination comes first and the source second, the reverse of POSIX rename.
        EXPECT_EQ(qeSys::RenameFile(dst.c_str(), src.c_str()), c.m_Result) << c.m_Source;
        if (c.m_Result == qeSys::RESULT_OK)
        {
            EXPECT_EQ(ReadFile(dst), std::string("new ") + c.m_Source);
            EXPECT_FALSE(Exists(src));
        }
    }
    // The rename with the missing source must not have created its destination.
    EXPECT_FALSE(Exists(tmp / "target"));
}

TEST(SysFiles, OpenAndSeek)
{
    TempDir tmp;
    std::string file = tmp / "data";
    WriteFile(file, "0123456789");
    FILE* f = qeSys::OpenFile(file.c_str());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qeSys::SeekFile(f, 7), 0);
    char buffer[8] = {};
    // Ten bytes with the position at 7 leave three, so the read is short and meets the end of the
    // file. The zeroed buffer of 8 supplies the terminator for the string comparison.
    EXPECT_EQ(fread(buffer, 1, sizeof(buffer), f), 3u);
    EXPECT_STREQ(buffer, "789");
    // Seeking back has to clear the end-of-file state left by the short read, otherwise the next
    // fgetc would not return the first character.
    EXPECT_EQ(qeSys::SeekFile(f, 0), 0);
    EXPECT_EQ(fgetc(f), '0');
    fclose(f);
    EXPECT_EQ(qeSys::OpenFile((tmp / "missing").c_str()), nullptr);
}

TEST(SysTree, CallbackOrder)
{
    TempDir tmp;
    std::string root = tmp / "root";
    MakeSmallTree(root);
    // Written in sorted order, because the recorded calls are sorted before the comparison; the
    // order in which a directory lists its entries is not specified. Only the order of parent and
    // child is checked on the unsorted calls.
    const std::vector<std::pair<std::string, bool>> all = {
        {".", true},           {"a.txt", false},      {"sub", true}, {"sub/b.txt", false},
        {"sub/deeper", true},  {"sub/deeper/c.txt", false},
    };

    // With call_before a folder is reported ahead of its contents, otherwise after them. The
    // second order is the one a delete needs, as a folder must be empty before it can be removed.
    for (bool call_before : {true, false})
    {
        Recorder r;
        r.m_Root = root;
        ASSERT_EQ(qeSys::IterateTree(root.c_str(), true, call_before, &r, Recorder::Callback), qeSys::RESULT_OK);
        std::vector<std::pair<std::string, bool>> sorted = r.m_Calls;
        std::sort(sorted.begin(), sorted.end());
        // This proves that every entry was reported exactly once, which the index comparisons
        // below rely on: IndexOf gives the largest size_t for an absent path.
        EXPECT_EQ(sorted, all) << "call_before " << call_before;
        ASSERT_FALSE(r.m_Calls.empty());
        if (call_before)
        {
            EXPECT_EQ(r.m_Calls.front().first, ".");
            EXPECT_LT(r.IndexOf("sub"), r.IndexOf("sub/b.txt"));
            EXPECT_LT(r.IndexOf("sub"), r.IndexOf("sub/deeper"));
            EXPECT_LT(r.IndexOf("sub/deeper"), r.IndexOf("sub/deeper/c.txt"));
        }
        else
        {
            EXPECT_EQ(r.m_Calls.back().first, ".");
            EXPECT_GT(r.IndexOf("sub"), r.IndexOf("sub/b.txt"));
            EXPECT_GT(r.IndexOf("sub"), r.IndexOf("sub/deeper"));
            EXPECT_GT(r.IndexOf("sub/deeper"), r.IndexOf("sub/deeper/c.txt"));
        }
    }

    // Without recursion only the root's own entries are visited.
    Recorder flat;
    flat.m_Root = root;
    ASSERT_EQ(qeSys::IterateTree(root.c_str(), false, false, &flat, Recorder::Callback), qeSys::RESULT_OK);
    std::sort(flat.m_Calls.begin(), flat.m_Calls.end());
    // The folder "sub" is itself reported although the walk does not enter it, and the root is
    // still included.
    const std::vector<std::pair<std::string, bool>> top = {{".", true}, {"a.txt", false}, {"sub", true}};
    EXPECT_EQ(flat.m_Calls, top);
}

TEST(SysTree, BadRootsFailWithoutCallbacks)
{
    TempDir tmp;
    WriteFile(tmp / "file", "x");
    // An ordinary file as root gives the same NOENT as a missing path, so this result does not
    // prove that nothing exists there.
    const std::string roots[] = {"", tmp / "missing", tmp / "file"};
    for (const std::string& root : roots)
    {
        Recorder r;
        errno = 0;
        EXPECT_EQ(qeSys::IterateTree(root.c_str(), true, true, &r, Recorder::Callback), qeSys::RESULT_NOENT) << root;
        EXPECT_TRUE(r.m_Calls.empty()) << root;
    }
    Recorder r;
    // Cleared first, so that the ENOENT checked below must have been set by this call and is not
    // left from an earlier one.
    errno = 0;
    EXPECT_EQ(qeSys::IterateTree(nullptr, true, true, &r, Recorder::Callback), qeSys::RESULT_NOENT);
    EXPECT_EQ(errno, ENOENT);
}

TEST(SysTree, OverlongEntryIsSkippedAndWalkGoesOn)
{
    TempDir tmp;
    std::string deep = MakeDeepFolder(tmp.m_Path);
    // In the folder of 1000 characters this name makes a path of 1000 + 1 + 30 = 1031 characters,
    // which is too long for the walk, while "/ok" ends at 1003 and fits.
    std::string long_name(30, 'x');
    WriteFile(deep + "/" + long_name, "too long");
    WriteFile(deep + "/ok", "fits"); // 1003 characters

    Recorder r;
    r.m_Root = tmp.m_Path;
    testing::internal::CaptureStderr();
    // The skipped entry does not change the result: the walk still returns OK, and the log line is
    // the only sign of it. A caller that needs to know that everything was visited cannot rely on
    // the result alone.
    EXPECT_EQ(qeSys::IterateTree(tmp.m_Path.c_str(), true, true, &r, Recorder::Callback), qeSys::RESULT_OK);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to iterate '" + deep + "/" + long_name + "': path is too long"), std::string::npos)
        << log;
    // Cuts off the root and its slash, as the Recorder does, to get the form in which the path was
    // stored.
    std::string ok = (deep + "/ok").substr(tmp.m_Path.size() + 1);
    EXPECT_NE(r.IndexOf(ok), (size_t)-1);
    EXPECT_EQ(r.IndexOf((deep + "/" + long_name).substr(tmp.m_Path.size() + 1)), (size_t)-1);
}

TEST(SysTree, RmTreeRemovesEverything)
{
    TempDir tmp;
    std::string root = tmp / "root";
    MakeSmallTree(root);
    ASSERT_EQ(mkdir((root + "/sub/empty").c_str(), 0777), 0);
    // The link's target does not exist, so removal must act on the link itself; anything that
    // looked up the target first would fail and leave the root not empty.
    ASSERT_EQ(symlink("does-not-exist", (root + "/dangling").c_str()), 0);
    EXPECT_EQ(qeSys::RmTree(root.c_str()), qeSys::RESULT_OK);
    EXPECT_FALSE(Exists(root));

    // A missing tree is reported.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qeSys::RmTree(root.c_str()), qeSys::RESULT_NOENT);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to remove file tree '" + root + "': NOENT"), std::string::npos) << log;
}

TEST(SysTree, RmTreeNeverFollowsLinks)
{
    TempDir tmp;
    // Lies next to the root and not below it, so only following a link could bring the delete
    // here.
    std::string outside = tmp / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0777), 0);
    WriteFile(outside + "/keep.txt", "precious");
    std::string root = tmp / "root";
    MakeSmallTree(root);
    // One link to a folder and one to a file: entering the first or deleting through the second
    // would destroy keep.txt. The links themselves must go, since the root could not be removed
    // otherwise.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/sub/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (root + "/file_link").c_str()), 0);

    EXPECT_EQ(qeSys::RmTree(root.c_str()), qeSys::RESULT_OK);
    EXPECT_FALSE(Exists(root));
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");

    // A root that is itself a link is not a tree of ours.
    std::string link_root = tmp / "link_root";
    ASSERT_EQ(symlink(outside.c_str(), link_root.c_str()), 0);
    // The capture keeps whatever the refused call logs out of the test output; its text is not
    // checked here.
    testing::internal::CaptureStderr();
    EXPECT_EQ(qeSys::RmTree(link_root.c_str()), qeSys::RESULT_NOENT);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(outside + "/keep.txt"), "precious");
}

TEST(SysTree, RmTreeReportsTreeItCouldNotRemove)
{
    // The overlong entry is skipped by the walk, so its folder stays and so
    // does the root: that is a failure, not success.
    TempDir tmp;
    std::string root = tmp / "root";
    ASSERT_EQ(mkdir(root.c_str(), 0777), 0);
    std::string deep = MakeDeepFolder(root);
    WriteFile(deep + "/" + std::string(30, 'x'), "too long");
    WriteFile(root + "/removable", "x");

    testing::internal::CaptureStderr();
    // The skipped file keeps its folder and thereby each parent up to the root, so removing the
    // root ends with NOTEMPTY. The sibling checked below is gone nevertheless: a failed call can
    // leave the tree partly deleted.
    EXPECT_EQ(qeSys::RmTree(root.c_str()), qeSys::RESULT_NOTEMPTY);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Failed to remove directory tree '" + root + "': NOTEMPTY"), std::string::npos) << log;
    EXPECT_TRUE(Exists(root));
    EXPECT_FALSE(Exists(root + "/removable"));
}

TEST(SysResourceFiles, ResolvePath)
{
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0777), 0);
    WriteFile(tmp / "dir/file", "x");

    struct Case
    {
        std::string   m_Path;
        uint32_t      m_OutSize;
        qeSys::Result m_Result;
        std::string   m_Out;
    };
    // The path is first taken as given and returned unchanged if it exists, doubled slash
    // included. Only then does the normal form count, with backslashes turned into slashes,
    // repeats merged and the trailing one dropped. Where the call fails, the output must be an
    // empty string.
    const Case cases[] = {
        {tmp / "dir//file", 1024, qeSys::RESULT_OK, tmp / "dir//file"},   // exists as given
        {tmp / "dir\\\\file/", 1024, qeSys::RESULT_OK, tmp / "dir/file"}, // only its normal form exists
        {tmp / "dir\\missing", 1024, qeSys::RESULT_NOENT, ""},
        {tmp / "dir/file", (uint32_t)(tmp / "dir/file").size(), qeSys::RESULT_INVAL, ""}, // no room for the NUL
    };
    for (const Case& c : cases)
    {
        // The filler makes a buffer that the call did not touch differ from the empty string
        // expected on failure.
        std::vector<char> out(c.m_OutSize, '#');
        EXPECT_EQ(qeSys::ResolveResourcePath(out.data(), c.m_OutSize, c.m_Path.c_str()), c.m_Result) << c.m_Path;
        EXPECT_EQ(std::string(out.data()), c.m_Out) << c.m_Path;
    }
}

TEST(SysResourceFiles, FileSizeAndWholeReads)
{
    TempDir tmp;
    WriteFile(tmp / "five", "hello");
    WriteFile(tmp / "empty", "");
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0777), 0);
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here, so a
    // reader that simply opened the path would hang the test.
    ASSERT_EQ(mkfifo((tmp / "fifo").c_str(), 0666), 0); // must not block the reader

    struct Case
    {
        const char*   m_Name;
        uint32_t      m_Capacity;
        qeSys::Result m_SizeResult;
        qeSys::Result m_LoadResult;
        uint32_t      m_Size;
    };
    // Size and load have separate results because only loading depends on the capacity: "five"
    // with room for 4 bytes still reports its size of 5, but loading it fails. A capacity of
    // exactly 5 is enough, as no terminator is added to the data.
    const Case cases[] = {
        {"five", 5, qeSys::RESULT_OK, qeSys::RESULT_OK, 5},
        {"five", 64, qeSys::RESULT_OK, qeSys::RESULT_OK, 5},
        {"five", 4, qeSys::RESULT_OK, qeSys::RESULT_INVAL, 0}, // one byte short
        {"empty", 1, qeSys::RESULT_OK, qeSys::RESULT_OK, 0},
        {"dir", 64, qeSys::RESULT_NOENT, qeSys::RESULT_NOENT, 0},
        {"fifo", 64, qeSys::RESULT_NOENT, qeSys::RESULT_NOENT, 0},
        {"missing", 64, qeSys::RESULT_NOENT, qeSys::RESULT_NOENT, 0},
    };
    for (const Case& c : cases)
    {
        std::string path = tmp / c.m_Name;
        uint32_t size = 12345;
        EXPECT_EQ(qeSys::GetResourceFileSize(path.c_str(), &size), c.m_SizeResult) << c.m_Name;
        if (c.m_SizeResult == qeSys::RESULT_OK)
        {
            EXPECT_EQ(size, std::string(c.m_Name) == "empty" ? 0u : 5u);
        }

        std::vector<char> buffer(c.m_Capacity, '#');
        // Set to a wrong value again, so that the zero expected after a failed load must have been
        // written by the call.
        size = 12345;
        EXPECT_EQ(qeSys::LoadResourceFile(path.c_str(), buffer.data(), c.m_Capacity, &size), c.m_LoadResult)
            << c.m_Name;
        EXPECT_EQ(size, c.m_Size) << c.m_Name;
        if (c.m_LoadResult == qeSys::RESULT_OK)
        {
            EXPECT_EQ(std::string(buffer.data(), size), std::string("hello").substr(0, size));
        }
    }
}

TEST(SysResourceFiles, FilesOf4GiBAreTooBig)
{
    TempDir tmp;
    // The first size is the largest a uint32_t can hold, 4294967295. One byte more would wrap to 0
    // if it were merely cast, so it has to be refused. The larger case must stay last, because the
    // load after the loop reuses the file it leaves behind.
    const std::pair<uint64_t, qeSys::Result> cases[] = {
        {0xFFFFFFFFull, qeSys::RESULT_OK},
        {0x100000000ull, qeSys::RESULT_FBIG},
    };
    for (const auto& c : cases)
    {
        std::string path = tmp / "sparse";
        // Both cases use the same name, and O_TRUNC resets the file before it gets its new length.
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0666);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)c.first), 0); // sparse: takes no disk space
        close(fd);
        uint32_t size = 0;
        EXPECT_EQ(qeSys::GetResourceFileSize(path.c_str(), &size), c.second) << c.first;
        if (c.second == qeSys::RESULT_OK)
        {
            EXPECT_EQ(size, 0xFFFFFFFFu);
        }
    }
    char buffer[16];
    uint32_t size = 99;
    EXPECT_EQ(qeSys::LoadResourceFile((tmp / "sparse").c_str(), buffer, sizeof(buffer), &size), qeSys::RESULT_FBIG);
    // A refused load reports zero bytes and does not leave the caller's old value of 99 in place.
    EXPECT_EQ(size, 0u);
}

TEST(SysResourceFiles, PartialReads)
{
    TempDir tmp;
    std::string file = tmp / "ten";
    WriteFile(file, "0123456789");
    ASSERT_EQ(mkdir((tmp / "dir").c_str(), 0777), 0);

    struct Case
    {
        std::string   m_Path;
        uint32_t      m_Offset;
        uint32_t      m_Size;
        bool          m_NullBuffer;
        qeSys::Result m_Result;
        std::string   m_Read;
    };
    // Reading past the end is not an error: offset 8 with size 5 gives the 10 - 8 = 2 bytes that
    // remain, and offset 100 gives none. A size of zero is refused, however, so an empty result
    // with OK always means that the end was reached.
    const Case cases[] = {
        {file, 2, 3, false, qeSys::RESULT_OK, "234"},
        {file, 8, 5, false, qeSys::RESULT_OK, "89"},   // fewer at the end
        {file, 10, 4, false, qeSys::RESULT_OK, ""},    // at the end
        {file, 100, 4, false, qeSys::RESULT_OK, ""},   // past the end
        {file, 0, 0, false, qeSys::RESULT_INVAL, ""},
        {file, 0, 4, true, qeSys::RESULT_INVAL, ""},
        {tmp / "dir", 0, 4, false, qeSys::RESULT_NOENT, ""},
        {tmp / "missing", 0, 4, false, qeSys::RESULT_NOENT, ""},
    };
    for (const Case& c : cases)
    {
        char buffer[16] = {};
        // A value no case expects, so a count that was never written cannot pass. It is compared
        // only after success; for failures this test makes no promise about it.
        uint32_t nread = 777;
        EXPECT_EQ(qeSys::LoadResourcePartial(c.m_Path.c_str(), c.m_Offset, c.m_Size, c.m_NullBuffer ? nullptr : buffer,
                                             &nread),
                  c.m_Result)
            << c.m_Path << " @" << c.m_Offset;
        if (c.m_Result == qeSys::RESULT_OK)
        {
            EXPECT_EQ(nread, c.m_Read.size());
            EXPECT_EQ(std::string(buffer, nread), c.m_Read);
        }
    }
}
