// The check of a field's shape alone, for code that sizes buffers from a
// field it did not validate itself (the field mappers take any
// descriptor). Validation (TnxFieldDescriptor::CheckValid) runs the same
// check first.
#pragma once

namespace revurov {

class TnxFieldDescriptor;

// Units, decimals, required flag and length as SetupField gives them, and
// no units below 0 (a length below a text's own length byte or
// terminator); raises validation's EnxFieldDescriptorException. Fields of
// 0 units and fields longer than a record pass: mapping serves both.
void nxCheckFieldSetup(const TnxFieldDescriptor& aField);

}  // namespace revurov
