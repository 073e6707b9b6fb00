/*
 * Builds errors as shared immutable nodes and searches them. Each construction makes a new node,
 * and that node is the error's identity; wrapping keeps the old nodes as causes, where Is finds
 * them depth first.
 */
#include "base/error.h"

namespace ferrolt::base {

Error::Error(std::string text) : Error(std::move(text), {}, nullptr) {}

Error::Error(std::string text, std::vector<Error> causes)
    : Error(std::move(text), std::move(causes), nullptr) {}

Error::Error(std::string text, std::vector<Error> causes, std::shared_ptr<const ErrorDetail> detail)
    : rep_(
          std::make_shared<const Rep>(Rep{std::move(text), std::move(causes), std::move(detail)})) {
}

bool Is(const Error& err, const Error& target) {
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

Error Join(std::vector<Error> errs) {
  // Returned as is, so its identity and detail survive.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i > 0) text += '\n';
    text += errs[i].Text();
  }
  return Error(std::move(text), std::move(errs));
}

Error WithDetail(Error err, std::shared_ptr<const ErrorDetail> detail) {
  // Copied before err is moved into the causes.
  std::string text = err.Text();
  return Error(std::move(text), {std::move(err)}, std::move(detail));
}

}  // namespace ferrolt::base
