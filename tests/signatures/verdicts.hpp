// The check's verdicts on the shapes of the signature tests, as each table
// of cases expects them: one report per signature, in report order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/signatures/signatures.hpp"
#include "tests/signatures/test_writer.hpp"

namespace vl::testing {

// A report's verdict and what the file changed after its signature.
struct Expected {
  const char* verdict;
  const char* changes;
};

// The check's reports on `file`, which is kept first as a fuzz seed under
// `name`; a failure for each report whose verdict or changes differ from
// `ours`. None (and a failure) when the file does not read or holds another
// number of signatures.
inline std::optional<std::vector<SignatureReport>> verified_as(const std::string& name, const Bytes& file,
                                                                 const VerifyInputs& inputs,
                                                                 const std::vector<Expected>& ours) {
  write_seed(name, file);
  auto reports = verify_signatures(file, inputs);
  if (!reports) {
    ADD_FAILURE() << reports.error();
    return std::nullopt;
  }
  EXPECT_EQ(reports->size(), ours.size());
  if (reports->size() != ours.size()) return std::nullopt;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const SignatureReport& r = reports->at(i);
    EXPECT_EQ(r.verdict, ours[i].verdict) << i << " digest " << r.digest_ok << " signature " << r.signature_ok << " "
                                          << r.changes;
    EXPECT_EQ(r.changes, ours[i].changes) << i;
  }
  return std::move(*reports);
}

}  // namespace vl::testing
