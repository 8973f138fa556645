// The dataset framework's error and its texts.
//
// Contract:
// - EDatabaseError is what the framework raises; the client components'
//   own exception derives from it, so one handler catches both.
// - DatabaseError raised for a component with a name reads "<name>:
//   <text>"; without a component, or for one without a name, the text
//   alone.
// - The texts live in the one table below. Those the library's
//   descriptions quote stand exactly as quoted; the rest are German in the
//   same style. A field type in a text is its enumeration name ("ftVariant").
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/rtl/format.h"
#include "platform/rtl/rtl_exception.h"

namespace revurov {

namespace platform {
class TComponent;
}

class EDatabaseError : public platform::Exception {
public:
  using Exception::Exception;
  std::u16string_view ClassName() const noexcept override { return u"EDatabaseError"; }
};

// The error of one update as a resolver reports it: the code of the
// failure, the code of the update error before it (0: none) and the
// exception it wraps.
class EUpdateError : public EDatabaseError {
public:
  EUpdateError(std::u16string aMessage, std::u16string aContext, int32_t aErrorCode, int32_t aPreviousError,
               std::exception_ptr aOriginalException)
      : EDatabaseError(std::move(aMessage)),
        ueContext(std::move(aContext)),
        ueErrorCode(aErrorCode),
        uePreviousError(aPreviousError),
        ueOriginalException(std::move(aOriginalException)) {}
  std::u16string_view ClassName() const noexcept override { return u"EUpdateError"; }

  const std::u16string& Context() const noexcept { return ueContext; }
  int32_t ErrorCode() const noexcept { return ueErrorCode; }
  int32_t PreviousError() const noexcept { return uePreviousError; }
  const std::exception_ptr& OriginalException() const noexcept { return ueOriginalException; }

private:
  std::u16string ueContext;
  int32_t ueErrorCode;
  int32_t uePreviousError;
  std::exception_ptr ueOriginalException;
};

[[noreturn]] void DatabaseError(std::u16string_view aMessage, const platform::TComponent* aComponent = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::u16string_view aMessage, std::initializer_list<platform::TFormatArg> aArgs,
                                   const platform::TComponent* aComponent = nullptr);

// ---- fields and field definitions ----
inline constexpr char16_t SFieldNotFound[] = u"Das Feld '%s' wurde nicht gefunden";
inline constexpr char16_t SFieldNameMissing[] = u"Feldname fehlt";
inline constexpr char16_t SDuplicateFieldName[] = u"Doppelter Feldname '%s'";
inline constexpr char16_t SFieldIndexError[] = u"Feldindex au\u00DFerhalb des g\u00FCltigen Bereichs";
inline constexpr char16_t SFieldTypeMismatch[] = u"Unterschiedliche Typen f\u00FCr Feld '%s'; erwartet: %s, gefunden: %s";
inline constexpr char16_t SUnknownFieldType[] = u"Feld '%s' hat den nicht unterst\u00FCtzten Typ %s";
inline constexpr char16_t SInvalidFieldSize[] = u"Ung\u00FCltige Feldgr\u00F6\u00DFe %d f\u00FCr Feld '%s'";
inline constexpr char16_t SDataSetMissing[] = u"Feld '%s' hat keine Datenmenge";
inline constexpr char16_t SFieldReadOnly[] = u"Feld '%s' kann nicht ver\u00E4ndert werden";
inline constexpr char16_t SFieldRequired[] = u"Feld '%s' muss einen Wert haben";
// Field name, the type asked for.
inline constexpr char16_t SFieldAccessError[] = u"Auf Feld '%s' kann nicht als Typ %s zugegriffen werden";
inline constexpr char16_t SFieldValueError[] = u"Ung\u00FCltiger Wert f\u00FCr Feld '%s'";
// Value, field name, lowest, highest.
inline constexpr char16_t SFieldRangeError[] = u"%s ist kein g\u00FCltiger Wert f\u00FCr Feld '%s'. Der erlaubte Bereich ist %s bis %s";
inline constexpr char16_t SInvalidIntegerValue[] = u"'%s' ist kein g\u00FCltiger Integerwert f\u00FCr Feld '%s'";
inline constexpr char16_t SInvalidFloatValue[] = u"'%s' ist kein g\u00FCltiger Gleitkommawert f\u00FCr Feld '%s'";
inline constexpr char16_t SInvalidBoolValue[] = u"'%s' ist kein g\u00FCltiger boolescher Wert f\u00FCr Feld '%s'";
inline constexpr char16_t SInvalidDateTimeValue[] = u"'%s' ist kein g\u00FCltiger Datums- oder Zeitwert f\u00FCr Feld '%s'";
inline constexpr char16_t SInvalidBcdValue[] = u"'%s' ist kein g\u00FCltiger BCD-Wert f\u00FCr Feld '%s'";
// Stored bytes that are no date or time: day number, milliseconds.
inline constexpr char16_t SInvalidTimeStamp[] = u"'%d.%d' ist kein g\u00FCltiger Zeitstempel";
inline constexpr char16_t STextTrue[] = u"True";
inline constexpr char16_t STextFalse[] = u"False";

// ---- datasets, indices and keys ----
inline constexpr char16_t SNotEditing[] = u"DataSet not in editing mode";
inline constexpr char16_t SNotEditingGerman[] = u"Datenmenge weder im Editier- noch im Einf\u00FCgemodus";
inline constexpr char16_t SRecordNotFound[] = u"Datensatz nicht gefunden";
inline constexpr char16_t SDataSetClosed[] = u"Operation bei geschlossener Datenmenge nicht ausf\u00FChrbar";
inline constexpr char16_t SDataSetOpen[] = u"Operation bei ge\u00F6ffneter Datenmenge nicht ausf\u00FChrbar";
inline constexpr char16_t SDataSetEmpty[] = u"Operation bei leerer Datenmenge nicht ausf\u00FChrbar";
inline constexpr char16_t SDataSetReadOnly[] = u"Schreibgesch\u00FCtzte Datenmenge kann nicht ver\u00E4ndert werden";
inline constexpr char16_t SDataSetUnidirectional[] = u"Operation bei einer unidirektionalen Datenmenge nicht zul\u00E4ssig";
inline constexpr char16_t SCircularDataLink[] = u"Zirkul\u00E4re Datenverkn\u00FCpfungen sind nicht erlaubt";
inline constexpr char16_t SLookupInfoError[] = u"Lookup-Information f\u00FCr Feld '%s' ist unvollst\u00E4ndig";
inline constexpr char16_t SRecordIndexError[] = u"Datensatzindex %d au\u00DFerhalb des g\u00FCltigen Bereichs";
inline constexpr char16_t SBookmarkMismatch[] = u"Lesezeichen passen nicht zur Datenmenge";
inline constexpr char16_t SNoIndexActive[] = u"Es ist momentan kein Index aktiv";
inline constexpr char16_t SNotIndexField[] = u"Feld '%s' ist nicht indiziert und kann nicht ver\u00E4ndert werden";
inline constexpr char16_t SIndexFieldMissing[] = u"Zugriff auf Indexfeld '%s' nicht m\u00F6glich";
inline constexpr char16_t SParameterNotFound[] = u"Parameter '%s' nicht gefunden";
// Parameter name, type.
inline constexpr char16_t SParamTypeUnsupported[] = u"Parameter '%s': Typ %s wird nicht unterst\u00FCtzt";
inline constexpr char16_t SParamDataSize[] = u"Parameter '%s': %d Bytes passen nicht zum Typ %s";
inline constexpr char16_t SIndexNotFound[] = u"Index '%s' nicht gefunden";
inline constexpr char16_t SListIndexError[] = u"Listenindex \u00FCberschreitet das Maximum (%d)";
inline constexpr char16_t SNoFieldIndexes[] = u"Kein Index f\u00FCr die Felder '%s' vorhanden";

// ---- filter expressions; positions count UTF-16 units from 1 ----
inline constexpr char16_t SFilterSyntaxError[] = u"Syntaxfehler im Filterausdruck an Position %d";
inline constexpr char16_t SFilterUnexpected[] = u"Unerwartetes '%s' im Filterausdruck an Position %d";
inline constexpr char16_t SFilterUnexpectedEnd[] = u"Unerwartetes Ende des Filterausdrucks an Position %d";
inline constexpr char16_t SFilterExpected[] = u"'%s' erwartet im Filterausdruck an Position %d";
inline constexpr char16_t SFilterUnterminatedText[] = u"Nicht abgeschlossener Text im Filterausdruck an Position %d";
inline constexpr char16_t SFilterBadNumber[] = u"'%s' ist keine g\u00FCltige Zahl im Filterausdruck an Position %d";
inline constexpr char16_t SFilterNotSupported[] = u"'%s' wird in Filterausdr\u00FCcken nicht unterst\u00FCtzt (Position %d)";
inline constexpr char16_t SFilterFieldNotFound[] = u"Das Feld '%s' wurde nicht gefunden (Filterausdruck, Position %d)";
inline constexpr char16_t SFilterFieldType[] = u"Feld '%s' vom Typ %s kann im Filter nicht verglichen werden (Position %d)";
inline constexpr char16_t SFilterFieldNotStored[] = u"Feld '%s' liegt nicht im Datensatz und kann nicht gefiltert werden";
// Value, field name, position (0 for a value that comes from no text).
inline constexpr char16_t SFilterBadLiteral[] = u"'%s' ist kein g\u00FCltiger Wert f\u00FCr Feld '%s' im Filterausdruck (Position %d)";
inline constexpr char16_t SFilterNullOperator[] = u"NULL ist mit '%s' nicht vergleichbar (Filterausdruck, Position %d)";
inline constexpr char16_t SFilterLikeWildcard[] = u"LIKE kennt nur '%%' am Anfang und Ende zugleich (Filterausdruck, Position %d)";
inline constexpr char16_t SFilterTooDeep[] = u"Filterausdruck zu tief verschachtelt (Position %d)";
inline constexpr char16_t SFilterTooLarge[] = u"Filterausdruck zu gro\u00DF: %d Bytes, h\u00F6chstens %d";
// Fields, values.
inline constexpr char16_t SLocateValueCount[] = u"Suche \u00FCber %d Felder mit %d Werten";

}  // namespace revurov
