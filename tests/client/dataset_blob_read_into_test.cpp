// A whole-blob read into a stream that already holds bytes or stands
// inside them, and into a stream that is no memory stream: the blob lands
// at the position, and a memory stream grows once, to the position plus
// the blob's length.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "blob_dataset_fixture.h"
#include "lowlevel/streams/memory_stream.h"

namespace revurov {
namespace {

// Keeps the capacity the stream first grows to.
class TFirstGrowthStream : public TnxMemoryStream {
public:
  int64_t firstGrowth = -1;

protected:
  void* Realloc(int64_t& aNewCapacity) override {
    if (firstGrowth < 0 && aNewCapacity > 0) firstGrowth = aNewCapacity;
    return TnxMemoryStream::Realloc(aNewCapacity);
  }
};

class DatasetBlobReadIntoTest : public testing::BlobDatasetFixture {};

TEST_F(DatasetBlobReadIntoTest, TheBlobLandsAtTheStreamsPosition) {
  // More than one chunk, so that the read goes on after the first request.
  std::string blob(600000, '\0');
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 13 % 241);
  UseDocs({{1, 100}});
  SetBlob(100, blob);
  auto ds = Docs();
  ds->Open();
  TField* data = ds->FieldByName(u"Data");
  const std::string prefix(100, 'p');
  struct Case {
    const char* what;
    int64_t at;  // where the stream stands when the read starts
  };
  const Case cases[] = {{"at the end of earlier bytes", 100}, {"inside earlier bytes", 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string expected = prefix.substr(0, static_cast<size_t>(c.at)) + blob;
    TFirstGrowthStream memory;
    memory.WriteBuffer(prefix.data(), static_cast<int64_t>(prefix.size()));
    memory.firstGrowth = -1;
    memory.SetPosition(c.at);
    EXPECT_EQ(ds->ReadBlobIntoStreamEx(data, &memory, false, false), 0u);
    EXPECT_EQ(memory.firstGrowth, c.at + static_cast<int64_t>(blob.size()));
    ASSERT_EQ(memory.GetSize(), static_cast<int64_t>(expected.size()));
    EXPECT_EQ(std::string(static_cast<const char*>(memory.Memory()), expected.size()), expected);

    TnxBytesStream bytes;
    bytes.WriteBytes(std::vector<uint8_t>(prefix.begin(), prefix.end()));
    bytes.SetPosition(c.at);
    EXPECT_EQ(ds->ReadBlobIntoStreamEx(data, &bytes, false, false), 0u);
    EXPECT_EQ(std::string(bytes.Bytes().begin(), bytes.Bytes().end()), expected);
  }
  ds->Close();
}

}  // namespace
}  // namespace revurov
