#pragma once
// The alert buffer: rows of table log waiting for their e-mail or SMS are
// handed to the sender rings and marked 2. ServeAlertBuffer itself is
// declared in worker_hooks.h.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

class TMainThread;

// Ids per marking UPDATE: keeps every statement short whatever the backlog.
inline constexpr size_t kMarkIdsPerStatement = 1000;

// The marking statements of one channel ("posted_email" or "posted_sms"):
// 2 in exactly the listed rows that are still at 1, in pieces of
// kMarkIdsPerStatement ids. None for an empty list.
std::vector<std::string> MarkHandedOverSql(std::string_view column,
                                           const std::vector<int64_t>& ids);

// Runs those statements; stops when a failure has left the session
// without a connection (the rows stay at 1 and are served again).
void MarkHandedOver(TMainThread& w, std::string_view column, const std::vector<int64_t>& ids);

}  // namespace veltrane
