/*
 * Keeps each thread's reply sink in a thread-local pointer; a scope installs one and restores the
 * one before it when it ends, so scopes nest.
 */
#include "transport/reply_sink.h"

namespace revurov {

namespace {

thread_local TnxReplySink* tlsReplySink = nullptr;

}  // namespace

TnxReplySink* nxThreadReplySink() noexcept { return tlsReplySink; }

TnxReplySinkScope::TnxReplySinkScope(TnxReplySink* aSink) noexcept : rssBefore(tlsReplySink) { tlsReplySink = aSink; }

TnxReplySinkScope::~TnxReplySinkScope() { tlsReplySink = rssBefore; }

}  // namespace revurov
