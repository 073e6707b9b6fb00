// The engine's Transformer over this build's encoding contract
// (encoding::Transformer), which knows nothing of the engine's interfaces.
#pragma once

#include <memory>
#include <string>

#include "encoding/transformer.h"
#include "migrate/deps.h"

namespace ferrolt::migrate {

class EncodingTransformer final : public Transformer {
 public:
  explicit EncodingTransformer(encoding::Transformer t) : t_(std::move(t)) {}

  std::string ContractVersion() const override { return std::string(t_.ContractVersion()); }
  std::pair<std::string, std::string> DestinationLocator(
      std::string_view collection) const override {
    return t_.DestinationLocator(collection);
  }
  base::Result<tolmen::Document> Transform(const mongodb::Document& doc) const override {
    return t_.Transform(doc);
  }
  base::Result<encoding::WriteOp> TransformEvent(const mongodb::ChangeEvent& event) const override {
    return t_.TransformEvent(event);
  }

 private:
  encoding::Transformer t_;
};

// The transformer that writes into the destination database.
inline std::shared_ptr<Transformer> NewTransformer(std::string database) {
  return std::make_shared<EncodingTransformer>(encoding::New(std::move(database)));
}

}  // namespace ferrolt::migrate
