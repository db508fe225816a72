/*
 * Keeps the controller's three flash memories mirrored in files of a state directory. open creates
 * or checks each file, locks it and reads all three. Only then does it move the contents into the
 * controller and hook on_flash_change, so each later flash change calls write, which copies just
 * the changed range to the same offset in its file. The index into kFiles is also the index into
 * fds_, paths_ and failed_, and the destructor unhooks the controller before closing the files.
 */
#include "state_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// One state file: its name in the directory, the words for it in errors, and the Controller vector
// that holds its bytes.
struct FlashFile {
    const char* name;
    const char* what;
    std::vector<uint8_t> Controller::*memory;
};

// In the order of Controller::Flash.
const FlashFile kFiles[] = {
    {"main-flash.bin", "main flash", &Controller::main_flash},
    {"slave-flash.bin", "slave flash", &Controller::slave_flash},
    {"epcs-flash.bin", "configuration flash", &Controller::epcs_flash},
};

std::string reason() { return std::strerror(errno); }

// Resumes after short writes and retries calls interrupted by a signal; a zero-byte write counts
// as failure so the loop cannot spin, and errno then holds the cause for reason().
bool write_all(int fd, const uint8_t* bytes, size_t length, off_t offset)
{
    while (length > 0) {
        ssize_t done = pwrite(fd, bytes, length, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        length -= size_t(done);
        offset += done;
    }
    return true;
}

// A read returning 0 means the file ended before `length` bytes, which fails.
bool read_all(int fd, uint8_t* bytes, size_t length)
{
    off_t offset = 0;
    while (length > 0) {
        ssize_t done = pread(fd, bytes, length, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        length -= size_t(done);
        offset += done;
    }
    return true;
}

// An erased file comes into being whole or not at all: a run stopped while
// making it must not leave a short file that the next run refuses.
bool create_erased(const std::string& path, size_t size, std::string& error)
{
    // Made beside the final name so that rename, within one directory, replaces it in one step.
    const std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = "cannot create " + temporary + ": " + reason();
        return false;
    }
    const std::vector<uint8_t> erased(size, 0xFF);
    bool ok = write_all(fd, erased.data(), size, 0);
    if (!ok)
        error = "cannot write " + temporary + ": " + reason();
    close(fd);
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot rename " + temporary + " to " + path + ": " + reason();
        ok = false;
    }
    // The temporary is removed on any failure, a failed rename included.
    if (!ok)
        unlink(temporary.c_str());
    return ok;
}

} // namespace

StateFiles::~StateFiles()
{
    // Unhooked first, so the controller never calls write on a destroyed object.
    if (controller_)
        controller_->on_flash_change = nullptr;
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

bool StateFiles::open(const std::string& directory, Controller& controller, std::string& error)
{
    // EEXIST is accepted so an existing directory is reused; stat then rejects a non-directory of
    // that name.
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error = "cannot create the state directory " + directory + ": " + reason();
        return false;
    }
    struct stat info {};
    if (stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        error = "the state directory " + directory + " is not a directory";
        return false;
    }
    // Read everything before touching the controller: a refusal leaves it as it was.
    std::vector<uint8_t> contents[3];
    for (size_t i = 0; i < 3; ++i) {
        const FlashFile& file = kFiles[i];
        const size_t size = (controller.*file.memory).size();
        const std::string path = directory + "/" + file.name;
        paths_[i] = path;
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        // Only a missing file is created; any other open failure is reported below.
        if (fd < 0 && errno == ENOENT) {
            if (!create_erased(path, size, error))
                return false;
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        }
        if (fd < 0) {
            error = "cannot open " + path + ": " + reason();
            return false;
        }
        fds_[i] = fd;
        // LOCK_NB makes a second simulator on the same directory fail at once instead of waiting;
        // descriptors already kept in fds_ are closed by the destructor.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            error = errno == EWOULDBLOCK
                        ? "the state directory " + directory + " is in use by another simulator"
                        : "cannot lock " + path + ": " + reason();
            return false;
        }
        // Example: a 1000-byte file for a 1024-byte flash is refused rather than padded or cut.
        if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || uint64_t(info.st_size) != size) {
            error = path + " is not a " + file.what + " image: it must be a file of exactly " +
                    std::to_string(size) + " bytes";
            return false;
        }
        contents[i].resize(size);
        if (!read_all(fd, contents[i].data(), size)) {
            error = "cannot read " + path + ": " + reason();
            return false;
        }
    }
    // Reached only once all three files have loaded, so the controller changes all at once or not
    // at all.
    for (size_t i = 0; i < 3; ++i)
        controller.*kFiles[i].memory = std::move(contents[i]);
    controller_ = &controller;
    controller.on_flash_change = [this](Controller::Flash which, size_t offset, size_t length) {
        write(which, offset, length);
    };
    return true;
}

void StateFiles::write(Controller::Flash which, size_t offset, size_t length)
{
    const size_t i = size_t(which);
    const std::vector<uint8_t>& memory = controller_->*kFiles[i].memory;
    // Avoids computing offset + length, which could overflow: with size 1024, offset 1000 and
    // length 100, 100 > 24 and nothing is written.
    if (offset > memory.size() || length > memory.size() - offset)
        return;
    // failed_ only silences repeat reports: each later change is still written.
    if (write_all(fds_[i], memory.data() + offset, length, off_t(offset)) || failed_[i])
        return;
    failed_[i] = true;
    if (on_write_error)
        on_write_error("cannot write " + paths_[i] + ": " + reason() +
                       "; its changes from now on are not kept");
}

} // namespace sim
