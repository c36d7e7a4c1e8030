// What a reader of the built-in applications' data found wrong, record by record.
#ifndef KESTREL_PIM_PROBLEM_H
#define KESTREL_PIM_PROBLEM_H

#include <cstdint>
#include <string>

namespace kestrel {

/// The record a problem concerns when it concerns the application info block.
constexpr std::uint64_t app_info_problem = ~std::uint64_t{0};

/// What a device refuses or shows wrong, or what is kept but odd.
enum class PimSeverity { error, note };

struct PimProblem {
    /// The record's index, or app_info_problem.
    std::uint64_t record = app_info_problem;
    std::string what;
    PimSeverity severity = PimSeverity::error;
};

}  // namespace kestrel

#endif
