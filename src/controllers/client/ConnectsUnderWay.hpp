#pragma once
#include <boost/intrusive/list.hpp>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace orv::controllers {

// The pool's connections whose TCP connect is under way, for the diagnostics. An exchange
// holds one Entry, marked from the start of its connect to the connect's completion; marking
// costs one short lock and no allocation.
class ConnectsUnderWay {
public:
    struct Connect {
        std::string route;  // address:port
        std::string thread;  // the event loop that runs it
        std::chrono::milliseconds elapsed{0};
    };

    // Unmarks itself when destroyed; must not outlive its ConnectsUnderWay.
    class Entry : public boost::intrusive::list_base_hook<> {
    public:
        Entry() = default;
        ~Entry() { end(); }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        // `route` must stay alive while marked. Ends an earlier mark first.
        void begin(ConnectsUnderWay& owner, const std::string& route);
        void end();

    private:
        friend class ConnectsUnderWay;
        ConnectsUnderWay* owner_ = nullptr;
        const std::string* route_ = nullptr;
        long threadId_ = 0;
        std::chrono::steady_clock::time_point since_{};
    };

    ConnectsUnderWay() = default;
    ~ConnectsUnderWay();
    ConnectsUnderWay(const ConnectsUnderWay&) = delete;
    ConnectsUnderWay& operator=(const ConnectsUnderWay&) = delete;

    // One reading, in the order the connects began.
    std::vector<Connect> list() const;

private:
    mutable std::mutex mutex_;
    boost::intrusive::list<Entry> entries_;
};

}  // namespace orv::controllers
