/*
 * Checks a walk over a protobuf message that calls back for each sub-message of one chosen type
 * and names the field holding it. The single test covers repeated fields, deep nesting, an unset
 * sub-message and a null message.
 */
#include <kst-utils/proto-utils.h>

#include <oracle.pb.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using KSTUtils::protoUtils::iterateProtobufFields;

TEST(KstProtoFields, EveryFileOfAnInstanceAtAnyDepthIsReachedForChange)
{
    oracle::Instance instance;
    instance.add_data_file()->set_path("/d/a");
    instance.add_data_file()->set_path("/d/b");
    instance.add_temp_file()->set_path("/d/t");
    instance.add_control_file()->set_path("/d/c");
    instance.add_redo_log()->set_path("/d/r");
    instance.add_standby_log()->set_path("/d/s");
    std::vector<std::string> fields;
    iterateProtobufFields<oracle::DBFile>(&instance,
                                          [&](oracle::DBFile* file, const google::protobuf::FieldDescriptor* field) {
                                              fields.push_back(field->name());
                                              // The callback gets the message's own entry, not a
                                              // copy, so the change shows up in instance below.
                                              file->set_path(file->path() + "!");
                                          });
    // The order is not the one in which entries were added: both log fields come before the data
    // files. A repeated field is reported once for each element, hence data_file twice.
    EXPECT_EQ(fields, (std::vector<std::string>{"redo_log", "standby_log", "data_file", "data_file", "temp_file",
                                                "control_file"}));
    EXPECT_EQ(instance.data_file(1).path(), "/d/b!");
    EXPECT_EQ(instance.standby_log(0).path(), "/d/s!");

    // Nested: the archive entries inside the backup information of the instances of a database list.
    oracle::DBInfo info;
    info.add_dbs()->add_instances()->mutable_backup_info()->add_archive_infos()->set_name("a1");
    // The second database has no instances and must add nothing to the count.
    info.add_dbs();
    int archives = 0;
    iterateProtobufFields<oracle::ArchiveInfo>(
        &info, [&](oracle::ArchiveInfo*, const google::protobuf::FieldDescriptor*) { ++archives; });
    EXPECT_EQ(archives, 1);

    // An unset singular sub-message is not created, and a null message is nothing to visit.
    oracle::Instance bare;
    iterateProtobufFields<oracle::ArchiveInfo>(
        &bare, [&](oracle::ArchiveInfo*, const google::protobuf::FieldDescriptor*) { ++archives; });
    // Fetching the sub-message through its mutable accessor would have created it, so this proves
    // the walk left it alone.
    EXPECT_FALSE(bare.has_backup_info());
    iterateProtobufFields<oracle::DBFile>(
        nullptr, [&](oracle::DBFile*, const google::protobuf::FieldDescriptor*) { ++archives; });
    // The count is still 1 because neither of the last two walks called back.
    EXPECT_EQ(archives, 1);
}

} // namespace
