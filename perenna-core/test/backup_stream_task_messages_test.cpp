#include <gtest/gtest.h>

#include <string>

#include "file_map.pb.h"
#include "file_meta.pb.h"
#include "stream.pb.h"
#include "task.pb.h"

namespace stream = DedupEngine::Grpc::Backup::Stream;
namespace task = DedupEngine::Grpc::Backup::Task;

namespace {

std::string bytes(std::initializer_list<unsigned char> values)
{
    return std::string(values.begin(), values.end());
}

} // namespace

// Fields with presence travel even when they hold 0, false or an empty text; plain fields do not.
TEST(BackupMessagesTest, PresenceOfZeroValues)
{
    task::CreateTask_Request create;
    create.set_source_backup_server("");
    create.set_sub_type(task::CreateTask_BackupSubtype_Default);
    EXPECT_EQ(create.SerializeAsString(), bytes({0x42, 0x00}));

    task::DeleteFile_Request del;
    del.set_delay_delete_second(0);
    EXPECT_EQ(del.SerializeAsString(), bytes({0x10, 0x00}));

    stream::UploadFingerprint_Request upload;
    upload.set_file_id(0);
    EXPECT_EQ(upload.SerializeAsString(), "");
    upload.set_fingerprint("");
    EXPECT_EQ(upload.SerializeAsString(), bytes({0x0A, 0x00}));

    stream::ChunkMap map;
    map.set_is_zero(false);
    map.set_offset(0);
    map.mutable_addr()->set_index(0);
    EXPECT_EQ(map.SerializeAsString(), bytes({0x08, 0x00, 0x10, 0x00, 0x32, 0x02, 0x10, 0x00}));
}

TEST(BackupMessagesTest, SignedStatusesOnTheWire)
{
    task::FileInfo info;
    info.set_status(-1);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x48, 0x01}));
    info.set_status(2);
    EXPECT_EQ(info.SerializeAsString(), bytes({0x48, 0x04}));

    task::BatchGetFileMapStatuses_Result sent;
    sent.set_status(DedupEngine::Grpc::FileMap::NotExist);
    task::BatchGetFileMapStatuses_Result received;
    ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
    EXPECT_EQ(received.status(), -1);

    task::BatchGetFileMetaStatuses_Result meta;
    ASSERT_TRUE(meta.ParseFromString(bytes({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
    EXPECT_EQ(meta.status(), DedupEngine::Grpc::FileMeta::NotExist);
}

TEST(BackupMessagesTest, EmptyMessagesAndOneofBlocks)
{
    EXPECT_EQ(task::ResumeTask_Request().SerializeAsString(), "");
    EXPECT_EQ(task::GetCapabilities_Request().SerializeAsString(), "");
    EXPECT_EQ(task::NotifyAgentActionDone_Response().SerializeAsString(), "");

    task::GetAgentAction_Response action;
    EXPECT_FALSE(action.has_agent_action());
    action.set_agent_action(task::None);
    EXPECT_EQ(action.SerializeAsString(), bytes({0x08, 0x00}));

    stream::ReferenceBlock_Block block;
    block.mutable_data()->set_fingerprints("ab");
    block.mutable_hole();
    EXPECT_EQ(block.type_case(), stream::ReferenceBlock_Block::kHole);
    EXPECT_FALSE(block.has_data());
}
