#pragma once
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace orv::firmware {

// One lock per staged file name, held while that name's files are read or changed, so two
// stagings, a deletion, a load and a staged-state check of one name never interleave. Names
// nobody holds take no memory.
class FirmwareNameLocks {
public:
    class Guard {
    public:
        Guard(FirmwareNameLocks& owner, std::string name);
        ~Guard();
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        FirmwareNameLocks& owner_;
        std::string name_;
        std::shared_ptr<std::mutex> mutex_;
    };

    // Blocks until no other thread holds `name`.
    Guard lock(const std::string& name) { return Guard(*this, name); }

private:
    struct Slot {
        std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
        int users = 0;
    };
    std::mutex mapMutex_;
    std::map<std::string, Slot> slots_;
};

}  // namespace orv::firmware
