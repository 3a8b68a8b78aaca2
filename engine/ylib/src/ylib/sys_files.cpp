// System services: files, directories, the directory walk and resource files.
#include <qesdk/ylib/sys.h>
#include <qesdk/ylib/log.h>

#include "ylib/dstrings.h"
#include "ylib/path.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace qeSys
{
    // Wraps POSIX calls for paths, folders and files, turning errno into Result codes through
    // ErrnoToResult. One recursive walk serves both the public tree iteration, which follows
    // symbolic links, and tree removal, which does not and runs the walk twice, non-folders first
    // and folders second. The resource loaders check the type of a path before opening it and
    // again on the open descriptor, then share one read loop. No state is kept between calls; a
    // walk carries its own in a struct on the stack.
    static const uint32_t MODE_TYPE_MASK = 0xF000;
    static const uint32_t MODE_DIRECTORY = 0x4000;
    static const uint32_t MODE_REGULAR   = 0x8000;
    static const uint64_t MAX_RESOURCE_FILE_SIZE = 0xFFFFFFFFull; // sizes travel as u32

    bool PathExists(const char* path)
    {
        struct stat st;
        // stat follows symbolic links, so a link whose target is missing counts as not existing.
        return path && stat(path, &st) == 0;
    }

    bool ResourcePathExists(const char* path)
    {
        return PathExists(path);
    }

    Result Stat(const char* path, StatInfo* info)
    {
        struct stat st;
        // Each failure of stat becomes RESULT_NOENT, whatever errno says, and info is then left
        // untouched.
        if (!path || stat(path, &st) != 0)
            return RESULT_NOENT;
        info->m_Size         = (uint64_t)st.st_size;
        info->m_Mode         = (uint32_t)st.st_mode;
        info->m_AccessTime   = (uint32_t)st.st_atime;
        info->m_ModifiedTime = (uint32_t)st.st_mtime;
        return RESULT_OK;
    }

    bool StatIsDir(const StatInfo* info)
    {
        // The type sits in the top four of the low 16 mode bits, so the permissions must be masked
        // off before comparing: mode 0x41ED (a folder with 0755) gives 0x4000, while 0x81A4 (a
        // regular file with 0644) gives 0x8000.
        return (info->m_Mode & MODE_TYPE_MASK) == MODE_DIRECTORY;
    }

    bool StatIsFile(const StatInfo* info)
    {
        return (info->m_Mode & MODE_TYPE_MASK) == MODE_REGULAR;
    }

    Result IsDir(const char* path)
    {
        struct stat st;
        if (!path)
            return RESULT_INVAL;
        if (stat(path, &st) != 0)
            return ErrnoToResult(errno);
        // A path that exists but is no folder yields RESULT_UNKNOWN, which lets callers tell it
        // from a missing one, reported as RESULT_NOENT.
        return S_ISDIR(st.st_mode) ? RESULT_OK : RESULT_UNKNOWN;
    }

    Result RemoveFile(const char* path)
    {
        if (!path)
            return RESULT_INVAL;
        // unlink acts on the name itself: for a symbolic link the link goes and its target stays.
        return unlink(path) == 0 ? RESULT_OK : ErrnoToResult(errno);
    }

    Result RemoveDirectory(const char* path)
    {
        if (!path)
            return RESULT_INVAL;
        return rmdir(path) == 0 ? RESULT_OK : ErrnoToResult(errno);
    }

    Result MakeDirectory(const char* path)
    {
        if (!path)
            return RESULT_INVAL;
        // Creates the last component only, so a missing parent gives RESULT_NOENT and an existing
        // path RESULT_EXIST. The process umask narrows the 0777.
        return mkdir(path, 0777) == 0 ? RESULT_OK : ErrnoToResult(errno);
    }

    // The folder holding `path` ("a/b" -> "a", "b" -> ".", "/b" -> "/").
    static bool ParentFolder(const char* path, char* out, size_t out_size)
    {
        // A returned length at or above the buffer size means the copy was cut, and a cut path
        // would name some other folder.
        if (qeStrCopy(out, path, out_size) >= out_size)
            return false;
        size_t len = strlen(out);
        // Stopping at length 1 keeps the root: "/" stays "/" and is then its own parent.
        while (len > 1 && out[len - 1] == '/') // "a/b/" names "a/b"
            out[--len] = 0;
        char* slash = strrchr(out, '/');
        if (!slash)
            qeStrCopy(out, ".", out_size);
        else if (slash == out)
            out[1] = 0;
        else
            *slash = 0;
        return true;
    }

    // Flushes a folder's entries to disk. File systems that cannot sync a
    // folder (EINVAL) have nothing to flush.
    static int SyncFolder(const char* folder)
    {
        int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
            return errno;
        int error = 0;
        // Returns a plain errno value, 0 for success, and saves it before close, which may
        // overwrite errno.
        if (fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
            error = errno;
        close(fd);
        return error;
    }

    // The replace is durable in one step: the source's bytes reach the disk
    // before the rename makes them visible under the destination name, and
    // the folder entries are flushed before we return. A crash therefore
    // leaves either the old or the new file, never a torn one.
    Result RenameFile(const char* dst_path, const char* src_path)
    {
        // The destination comes first in the argument list. Both parent folders are worked out
        // before anything is touched, so a path that is too long fails with no change on disk.
        if (!dst_path || !src_path)
            return RESULT_INVAL;

        char dst_folder[4096];
        char src_folder[4096];
        if (!ParentFolder(dst_path, dst_folder, sizeof(dst_folder)) ||
            !ParentFolder(src_path, src_folder, sizeof(src_folder)))
            return RESULT_INVAL;

        int fd = open(src_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return ErrnoToResult(errno);
        // The source has to be readable for this, as fsync needs an open descriptor. EINVAL means
        // that the object does not support syncing, and the rename goes ahead.
        if (fsync(fd) != 0 && errno != EINVAL)
        {
            int error = errno;
            close(fd);
            return ErrnoToResult(error);
        }
        close(fd);

        // Replaces an existing destination file in one step. Source and destination must be on the
        // same file system; otherwise this fails with RESULT_XDEV and nothing is copied.
        if (rename(src_path, dst_path) != 0)
            return ErrnoToResult(errno);

        // An error from here on is reported although the rename has already happened, so the file
        // is then found under its new name.
        int error = SyncFolder(dst_folder);
        // Moving between folders changes two entry lists, hence two flushes. The comparison is by
        // text, so "a" and "./a" are merely flushed twice.
        if (error == 0 && strcmp(dst_folder, src_folder) != 0)
            error = SyncFolder(src_folder);
        return error == 0 ? RESULT_OK : ErrnoToResult(error);
    }

    FILE* OpenFile(const char* path)
    {
        // 'e': close-on-exec, so that programs we start (the url opener) do
        // not inherit open resource files.
        return path ? fopen(path, "rbe") : nullptr;
    }

    int SeekFile(FILE* file, uint64_t offset)
    {
        // fseeko takes a signed offset, and a value above INT64_MAX would turn negative in the
        // cast. Returns 0 on success and -1 on failure.
        if (!file || offset > (uint64_t)INT64_MAX)
            return -1;
        return fseeko(file, (off_t)offset, SEEK_SET);
    }

    // ------------------------------------------------------------- tree walk

    struct Walk
    {
        char                m_Path[1024]; // the folder being walked, then "/entry" while it is visited
        bool                m_Recursive;
        // True reports a folder before its contents, false after them. Removal depends on the
        // latter, since a folder must be empty before rmdir accepts it.
        bool                m_CallBefore;
        bool                m_FollowLinks; // false: symbolic links are entries, never folders to enter
        void*               m_Context;
        IterateTreeCallback m_Callback;
    };

    static DIR* OpenFolder(const char* path, bool follow_links)
    {
        if (follow_links)
            return opendir(path);
        // O_NOFOLLOW makes the open fail when the last component is a symbolic link, even if the
        // entry was swapped for one after it was examined.
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return nullptr;
        // On success the stream owns the descriptor and closedir releases both; on failure the
        // descriptor is still ours to close.
        DIR* dir = fdopendir(fd);
        if (!dir)
            close(fd);
        return dir;
    }

    // Visits the entries of the folder in walk->m_Path (length len); the
    // folder's own callback is the caller's business.
    static Result WalkEntries(Walk* walk, size_t len)
    {
        DIR* dir = OpenFolder(walk->m_Path, walk->m_FollowLinks);
        if (!dir)
            return RESULT_NOENT;

        Result result = RESULT_OK;
        for (;;)
        {
            // readdir returns null both at the end and on an error. Only errno tells them apart,
            // and it must be cleared first because the callbacks and calls of the previous round
            // may have set it.
            errno = 0;
            struct dirent* entry = readdir(dir);
            if (!entry)
            {
                if (errno != 0)
                    result = ErrnoToResult(errno);
                break;
            }
            const char* name = entry->d_name;
            if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
                continue;

            // All levels of the recursion share this one buffer. The previous entry is cut off
            // here, so that the path names the folder again.
            walk->m_Path[len] = 0;
            size_t name_len = strlen(name);
            // Room is needed for the slash, the name and the final zero. With len 1000 a name of
            // 22 characters just fits (1023 < 1024) and one of 23 does not. Such an entry is
            // logged and skipped without making the walk fail.
            if (len + 1 + name_len >= sizeof(walk->m_Path))
            {
                qeLogError("Failed to iterate '%s/%s': path is too long", walk->m_Path, name);
                continue;
            }
            walk->m_Path[len] = '/';
            memcpy(walk->m_Path + len + 1, name, name_len + 1);
            size_t entry_len = len + 1 + name_len;

            struct stat st;
            // With lstat a link to a folder is not a directory, so it is neither entered nor
            // reported as one.
            int stat_result = walk->m_FollowLinks ? stat(walk->m_Path, &st) : lstat(walk->m_Path, &st);
            if (stat_result != 0)
            {
                // The entry vanished after readdir listed it, or it is a followed link with no
                // target. Neither stops the walk.
                if (errno == ENOENT || errno == ENOTDIR)
                    continue;
                result = ErrnoToResult(errno);
                break;
            }
            bool is_dir = S_ISDIR(st.st_mode);

            // The callback gets a pointer into the shared buffer, so the path is valid only during
            // the call and must be copied to be kept.
            if (walk->m_CallBefore)
                walk->m_Callback(walk->m_Context, walk->m_Path, is_dir);
            if (is_dir && walk->m_Recursive)
            {
                // The folder stream of this level stays open meanwhile, so a walk uses one
                // descriptor per level of depth. A failure below ends the whole walk, and the
                // folders above it get no after-callback.
                result = WalkEntries(walk, entry_len);
                if (result != RESULT_OK)
                    break;
            }
            if (!walk->m_CallBefore)
            {
                walk->m_Path[entry_len] = 0;
                walk->m_Callback(walk->m_Context, walk->m_Path, is_dir);
            }
        }
        // Gives the caller its path back, as it still has to report this folder by it.
        walk->m_Path[len] = 0;
        closedir(dir);
        return result;
    }

    static Result WalkTree(const char* path, bool recursive, bool call_before, bool follow_links, void* context,
                           IterateTreeCallback callback)
    {
        if (!path || !path[0])
        {
            // Sets errno as opening an empty path would, for callers that look at errno rather
            // than at the result.
            errno = ENOENT;
            return RESULT_NOENT;
        }
        if (!callback)
            return RESULT_INVAL;

        Walk walk;
        size_t len = qeStrCopy(walk.m_Path, path, sizeof(walk.m_Path));
        if (len >= sizeof(walk.m_Path))
        {
            qeLogError("Failed to iterate '%s': path is too long", path);
            return RESULT_INVAL;
        }
        walk.m_Recursive   = recursive;
        walk.m_CallBefore  = call_before;
        walk.m_FollowLinks = follow_links;
        walk.m_Context     = context;
        walk.m_Callback    = callback;

        // The root must be a folder we can open before anyone hears of it.
        DIR* probe = OpenFolder(path, follow_links);
        if (!probe)
            return RESULT_NOENT;
        closedir(probe);

        if (call_before)
            callback(context, path, true);
        // The root is reported exactly as passed in, and entries are that text plus "/name": for
        // "a" the callback sees "a" and "a/b". With call_before false, the root comes last and
        // only if the walk succeeded.
        Result result = WalkEntries(&walk, len);
        if (result != RESULT_OK)
            return result;
        if (!call_before)
            callback(context, path, true);
        return RESULT_OK;
    }

    Result IterateTree(const char* path, bool recursive, bool call_before, void* context, IterateTreeCallback callback)
    {
        return WalkTree(path, recursive, call_before, true, context, callback);
    }

    struct RemoveContext
    {
        // Later failures are often just consequences of the first, so the first one is kept as the
        // cause.
        int m_FirstError; // errno of the first removal that failed
    };

    static void RemoveNonFolder(void* context, const char* path, bool is_dir)
    {
        RemoveContext* ctx = (RemoveContext*)context;
        // Sees links to folders as non-folders, because the walk runs with lstat, and so unlinks
        // them. A failure is only recorded, and the walk goes on to the other entries.
        if (!is_dir && unlink(path) != 0 && ctx->m_FirstError == 0)
            ctx->m_FirstError = errno;
    }

    static void RemoveFolder(void* context, const char* path, bool is_dir)
    {
        RemoveContext* ctx = (RemoveContext*)context;
        // Relies on being called after the folder's contents, so that subfolders are already gone.
        if (is_dir && rmdir(path) != 0 && ctx->m_FirstError == 0)
            ctx->m_FirstError = errno;
    }

    // Symbolic links are removed as links: the walk never enters a linked
    // folder, so nothing outside the tree is deleted.
    Result RmTree(const char* path)
    {
        // Shared by both passes: if unlink fails with EACCES in the first, the ENOTEMPTY that
        // rmdir then meets in the second does not replace it.
        RemoveContext ctx = {0};
        // For "t/a/f" this pass unlinks "t/a/f", and the second removes "t/a" and then "t". A path
        // that names a plain file gives RESULT_NOENT, as the root cannot be opened as a folder.
        Result result = WalkTree(path, true, false, false, &ctx, RemoveNonFolder);
        if (result != RESULT_OK)
        {
            qeLogError("Failed to remove file tree '%s': %s", path ? path : "", ResultToString(result));
            return result;
        }
        result = WalkTree(path, true, false, false, &ctx, RemoveFolder);
        // Single removals may fail without stopping the walk; the tree is only
        // gone when its root is.
        struct stat st;
        // If the root is gone, recorded errors no longer matter, such as ENOENT for a file that
        // another process deleted first.
        if (result == RESULT_OK && ctx.m_FirstError != 0 && lstat(path, &st) == 0)
            result = ErrnoToResult(ctx.m_FirstError);
        if (result != RESULT_OK)
        {
            qeLogError("Failed to remove directory tree '%s': %s", path, ResultToString(result));
            return result;
        }
        return RESULT_OK;
    }

    // --------------------------------------------------------- resource files

    Result ResolveResourcePath(char* out, uint32_t out_size, const char* path)
    {
        if (!out || out_size == 0 || !path)
            return RESULT_INVAL;
        out[0] = 0;
        const char* found = nullptr;
        char normalized[1024];
        // The path as given wins; the normalized form is tried only when that one does not exist.
        if (PathExists(path))
        {
            found = path;
        }
        else
        {
            qePath::Normalize(path, normalized, sizeof(normalized));
            if (PathExists(normalized))
                found = normalized;
        }
        if (!found)
            return RESULT_NOENT;
        // A cut path could name a different file, so out is emptied rather than left holding part
        // of it.
        if (qeStrCopy(out, found, out_size) >= out_size)
        {
            out[0] = 0;
            return RESULT_INVAL;
        }
        return RESULT_OK;
    }

    Result GetResourceFileSize(const char* path, uint32_t* size)
    {
        struct stat st;
        if (!path || !size)
            return RESULT_INVAL;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            return RESULT_NOENT;
        // Checked before narrowing to 32 bits: a file of 4294967296 bytes would otherwise be
        // reported as having size 0.
        if ((uint64_t)st.st_size > MAX_RESOURCE_FILE_SIZE)
            return RESULT_FBIG;
        *size = (uint32_t)st.st_size;
        return RESULT_OK;
    }

    // Reads until `size` bytes or the end of the file; returns the count, or
    // -1 with errno set.
    static ssize_t ReadAt(int fd, void* buffer, size_t size, off_t offset)
    {
        size_t done = 0;
        while (done < size)
        {
            // pread may deliver less than asked, so each round continues behind what has arrived:
            // for 10 bytes, a first read of 6 is followed by one for 4 at offset + 6.
            ssize_t n = pread(fd, (uint8_t*)buffer + done, size - done, offset + (off_t)done);
            if (n < 0)
            {
                // A signal interrupted the read before any data came; asking again loses nothing.
                if (errno == EINTR)
                    continue;
                return -1;
            }
            if (n == 0)
                break;
            done += (size_t)n;
        }
        return (ssize_t)done;
    }

    Result LoadResourceFile(const char* path, void* buffer, uint32_t capacity, uint32_t* size)
    {
        // The whole file must fit into capacity, else RESULT_INVAL and nothing is read. An empty
        // file succeeds even with a null buffer. Once both pointers are accepted, *size is nonzero
        // only on success.
        if (!path || !size)
            return RESULT_INVAL;
        *size = 0;

        // Only regular files are opened: opening a FIFO or device could block.
        struct stat st;
        if (stat(path, &st) != 0)
            return ErrnoToResult(errno);
        if (!S_ISREG(st.st_mode))
            return RESULT_NOENT;

        // If a FIFO has taken the file's place since stat, O_NONBLOCK makes the open return at
        // once instead of waiting for a writer, and the fstat below then rejects it.
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return ErrnoToResult(errno);
        Result result = RESULT_OK;
        if (fstat(fd, &st) != 0)
            result = ErrnoToResult(errno);
        else if (!S_ISREG(st.st_mode)) // replaced between stat and open
            result = RESULT_NOENT;
        else if ((uint64_t)st.st_size > MAX_RESOURCE_FILE_SIZE)
            result = RESULT_FBIG;
        else if ((uint64_t)st.st_size > capacity || (!buffer && st.st_size > 0))
            result = RESULT_INVAL;
        else
        {
            // The size comes from the open descriptor, not from the earlier stat. A file that
            // shrinks meanwhile ends in RESULT_IO with the buffer partly filled; bytes appended
            // meanwhile are left out.
            ssize_t n = ReadAt(fd, buffer, (size_t)st.st_size, 0);
            if (n < 0)
                result = ErrnoToResult(errno);
            else if (n != (ssize_t)st.st_size)
                result = RESULT_IO;
            else
                *size = (uint32_t)n;
        }
        close(fd);
        return result;
    }

    Result LoadResourcePartial(const char* path, uint32_t offset, uint32_t size, void* buffer, uint32_t* nread)
    {
        if (!path || !buffer || size == 0 || !nread)
            return RESULT_INVAL;
        *nread = 0;

        struct stat st;
        if (stat(path, &st) != 0 || !S_ISREG(st.st_mode))
            return RESULT_NOENT;
        int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return RESULT_NOENT;
        Result result = RESULT_OK;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            result = RESULT_NOENT;
        else
        {
            // Reaching the end of the file is no error: with 100 bytes in the file, offset 90 and
            // size 20 give RESULT_OK and *nread 10, and an offset of 100 or more gives 0. Callers
            // must therefore go by *nread, not by size.
            ssize_t n = ReadAt(fd, buffer, size, (off_t)offset);
            if (n < 0)
                result = ErrnoToResult(errno);
            else
                *nread = (uint32_t)n;
        }
        close(fd);
        return result;
    }
}
