/*
 * Turns an exception into a numeric error code and a message for the receiver, stores both as the
 * last converted exception, and can log them. Convert picks the code and the texts from the
 * exception's dynamic type. Finish then appends any exception data the target object gives about
 * itself, records the result and calls the log. A version of 0 stands for the thread's capped
 * minimum version, which then chooses the tag format used in the message.
 */
#include "lowlevel/streams/exception_conversion.h"

#include <new>

#include "lowlevel/errors/exceptions.h"
#include "lowlevel/streams/exception_data.h"
#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"
#include "platform/rtl/text.h"

namespace revurov {

namespace {

constexpr uint32_t kCodeZero = 15520;
constexpr uint32_t kUnexpected = 15521;
constexpr uint32_t kOSError = 11047;
constexpr uint32_t kOutOfMemory = 9473;

// message is what travels to the receiver; ownMessage is the plain exception text, used only in
// the log line.
struct Converted {
  uint32_t code = 0;
  std::u16string message;
  std::u16string ownMessage;  // for the log
};

// A null aException stands for an object that is not a std::exception and gives the
// unexpected-exception result with class "[unknown]" and an empty message.
Converted Convert(const std::exception* aException, uint32_t aVersion) {
  Converted r;
  if (auto* nx = dynamic_cast<const InxException*>(aException)) {
    auto* pe = dynamic_cast<const platform::Exception*>(aException);
    r.ownMessage = pe ? pe->Message() : platform::Utf8ToUtf16(aException->what());
    // A library exception with code 0 gets a fixed code and keeps its own text as the message.
    if (nx->ErrorCode() == 0) {
      r.code = kCodeZero;
      r.message = r.ownMessage;
    } else {
      r.code = nx->ErrorCode();
      // Without an extended message the message stays empty, so only the code travels, unless
      // Finish adds exception data.
      if (nx->ExtendedMsg()) {
        r.message = nx->ErrorString();
        // Through the interface, so that every exception answering it (the
        // client's database error too) travels with its infos. Asking for
        // them makes an empty list where none was, as the interface defines.
        TnxCustomInfos& infos = const_cast<InxException*>(nx)->CustomInfos();
        for (const auto& line : infos.Lines()) {
          // Each info line splits at its first "=": "Table=Orders" gives the name "Table" and the
          // value "Orders". A line with no "=" becomes the name, with an empty value.
          size_t eq = line.find(u'=');
          r.message += nxMessageTagForVersion(aVersion, line.substr(0, eq),
                                              eq == std::u16string::npos ? u"" : line.substr(eq + 1));
        }
      }
    }
    return r;
  }
  if (auto* os = dynamic_cast<const platform::EOSError*>(aException)) {
    r.code = kOSError;
    r.ownMessage = os->Message();
    r.message = os->Message() + nxMessageTag(u"OSError", platform::Format(u"%u", {os->ErrorCode()})) +
                nxMessageTag(u"Exception.Class", os->ClassName()) + nxMessageTag(u"Exception.Message", os->Message());
    return r;
  }
  // Out-of-memory errors keep an empty message and send only the code.
  if (dynamic_cast<const platform::EOutOfMemory*>(aException) || dynamic_cast<const std::bad_alloc*>(aException)) {
    r.code = kOutOfMemory;
    r.ownMessage = platform::Utf8ToUtf16(aException->what());
    return r;
  }
  std::u16string className = u"[unknown]";
  std::u16string message;
  if (auto* pe = dynamic_cast<const platform::Exception*>(aException)) {
    className = std::u16string(pe->ClassName());
    message = pe->Message();
  } else if (aException) {
    className = u"std::exception";
    message = platform::Utf8ToUtf16(aException->what());
  }
  r.code = kUnexpected;
  r.ownMessage = message;
  r.message = platform::Format(u"Unexpected exception object raised: [%s] %s", {className, message}) +
              nxMessageTag(u"Exception.Class", className) + nxMessageTag(u"Exception.Message", message);
  return r;
}

// The data is gathered into a new container, so the tag is added only when the object supplies at
// least one value.
uint32_t Finish(Converted r, const TnxConvertLog* aLog, TnxObject* aForObject, uint32_t aVersion) {
  std::u16string dump;
  if (auto* described = dynamic_cast<InxExceptionData*>(aForObject)) {
    TnxExceptionDataRef container = nxCreateExceptionDataContainer(u"ExceptionData");
    described->GetExceptionData(*container, false);
    if (container->Count() > 0) {
      // The receiver still shows the code's text before the data.
      if (r.message.empty()) r.message = nxOriginalMessageTagForVersion(aVersion);
      r.message += nxMessageTag(u"$ExceptionData$", container->ToEncodedString(static_cast<int32_t>(aVersion)));
      dump = container->ToString();
    }
  }
  EnxBaseException::SetLastConvertedException(r.code, r.message);
  // The log is both optional and nullable: a null pointer and an empty callable both skip logging.
  if (aLog && *aLog) {
    std::u16string text = r.ownMessage;
    if (!dump.empty()) text += u"\r\n" + dump;
    (*aLog)(platform::Format(u"Exception Cvt: %s", {text}), r.code, nxConvertLogPriority(r.code));
  }
  return r.code;
}

// Any non-zero version is taken as given, including negative values, which wrap when cast to
// uint32_t.
uint32_t ResolveVersion(int32_t aVersion) {
  return aVersion == 0 ? nxGetThreadMinVersionCapped() : static_cast<uint32_t>(aVersion);
}

}  // namespace

// The category is the code's high bits: 11047 >> 8 = 0x2B gives Fatal, while 9473 >> 8 = 0x25
// matches nothing and gives Warn. 15520 >> 8 = 0x3C, so those three codes need their own test to
// reach Error.
TnxConvertLogPriority nxConvertLogPriority(uint32_t aErrorCode) {
  uint32_t category = aErrorCode >> 8;
  if (category == 0x2B) return TnxConvertLogPriority::Fatal;
  if (category == 0x23 || category == 0x2F) return TnxConvertLogPriority::Error;
  if (aErrorCode == 15520 || aErrorCode == 15521 || aErrorCode == 15522) return TnxConvertLogPriority::Error;
  if (category == 0x28) return TnxConvertLogPriority::Info;
  if (aErrorCode == 15461 || aErrorCode == 15507) return TnxConvertLogPriority::Info;
  return TnxConvertLogPriority::Warn;
}

uint32_t nxConvertException(const std::exception& aException, const TnxConvertLog* aLog,
                            TnxObject* aForObject, int32_t aVersion) {
  uint32_t version = ResolveVersion(aVersion);
  return Finish(Convert(&aException, version), aLog, aForObject, version);
}

// Must run inside a catch handler, because the bare throw rethrows the exception being handled;
// outside a handler it calls std::terminate.
uint32_t nxConvertCurrentException(const TnxConvertLog* aLog, TnxObject* aForObject, int32_t aVersion) {
  try {
    throw;
  } catch (const std::exception& e) {
    return nxConvertException(e, aLog, aForObject, aVersion);
  } catch (...) {
    uint32_t version = ResolveVersion(aVersion);
    return Finish(Convert(nullptr, version), aLog, aForObject, version);
  }
}

}  // namespace revurov
