// SerialScaleReader: the agent's scale back-end, read_serial_scale behind
// the ScaleReader interface. Stateless; any thread may call read at once.
#pragma once

#include "backend/backend.h"
#include "scale/serial_reader.h"

namespace vulo::scale {

class SerialScaleReader final : public backend::ScaleReader {
 public:
  explicit SerialScaleReader(SerialPorts& ports = system_serial_ports()) : ports_(ports) {}

  Result<backend::ScaleReading, backend::ScaleError> read(const config::ScaleConfig& scale) const override {
    return read_serial_scale(scale, ports_);
  }

 private:
  SerialPorts& ports_;
};

}  // namespace vulo::scale
