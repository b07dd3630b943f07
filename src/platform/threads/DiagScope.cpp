/*
 * Pushes a frame on the calling thread's record at construction and takes it off at destruction,
 * with an optional change of state in between.
 */
#include "platform/threads/DiagScope.hpp"

#include "platform/threads/ThreadRegistry.hpp"

namespace orv::platform {

DiagScope::DiagScope(const char* qualifiedName, std::source_location where) : record_(ThreadRegistry::current()) {
    if (record_) record_->push({qualifiedName, where.function_name(), where.file_name(), where.line()});
}

DiagScope::DiagScope(ThreadState state, std::source_location where) : DiagScope(nullptr, where) {
    if (!record_) return;
    changesState_ = true;
    previous_ = record_->exchangeState(state);
}

DiagScope::~DiagScope() {
    if (!record_) return;
    // Scopes must end in reverse order of construction, since each puts back the state it found
    // and pops the top frame.
    if (changesState_) record_->exchangeState(previous_);
    record_->pop();
}

}  // namespace orv::platform
