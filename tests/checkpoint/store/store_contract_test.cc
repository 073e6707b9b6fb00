// The cases every checkpoint Store passes, against the real store on the
// dev server; the in-memory store runs the same ones.
#include "support/checkpoint/store_contract.h"

#include <gtest/gtest.h>

#include "checkpoint/store/store_fixture.h"

namespace ferrolt::checkpoint::stored {
namespace {

class TolmenStoreContract : public StoreTest,
                            public ::testing::WithParamInterface<StoreContractCase> {};

TEST_P(TolmenStoreContract, Case) {
  StoreContractEnv env{*store_, clock_, ctx_};
  GetParam().run(env);
}

INSTANTIATE_TEST_SUITE_P(Store, TolmenStoreContract, ::testing::ValuesIn(StoreContractCases()),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace ferrolt::checkpoint::stored
