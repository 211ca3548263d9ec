#include "perenna-client/base/pobject.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

const PObject kNull;
const PObject::Array kEmptyArray;
const PObject::Object kEmptyObject;
const PObject::FileRange kEmptyFileRange;
const PObject::HashedFileRange kEmptyHashedFileRange;
const PObject::Binary kEmptyBinary;

void destroy(PObject::Type type, void* payload)
{
    switch (type) {
    case PObject::ArrayType:
        delete static_cast<PObject::Array*>(payload);
        break;
    case PObject::ObjectType:
        delete static_cast<PObject::Object*>(payload);
        break;
    case PObject::IntegerType:
        delete static_cast<uint64_t*>(payload);
        break;
    case PObject::StringType:
        delete static_cast<std::string*>(payload);
        break;
    case PObject::FileRangeType:
        delete static_cast<PObject::FileRange*>(payload);
        break;
    case PObject::HashedFileRangeType:
        delete static_cast<PObject::HashedFileRange*>(payload);
        break;
    case PObject::BinaryType:
        delete static_cast<PObject::Binary*>(payload);
        break;
    case PObject::NullType:
        break;
    }
}

void* clone(PObject::Type type, const void* payload)
{
    switch (type) {
    case PObject::ArrayType:
        return new PObject::Array(*static_cast<const PObject::Array*>(payload));
    case PObject::ObjectType:
        return new PObject::Object(*static_cast<const PObject::Object*>(payload));
    case PObject::IntegerType:
        return new uint64_t(*static_cast<const uint64_t*>(payload));
    case PObject::StringType:
        return new std::string(*static_cast<const std::string*>(payload));
    case PObject::FileRangeType:
        return new PObject::FileRange(*static_cast<const PObject::FileRange*>(payload));
    case PObject::HashedFileRangeType:
        return new PObject::HashedFileRange(*static_cast<const PObject::HashedFileRange*>(payload));
    case PObject::BinaryType:
        return new PObject::Binary(*static_cast<const PObject::Binary*>(payload));
    case PObject::NullType:
        break;
    }
    return nullptr;
}

} // namespace

// ---- Binary

PObject::Binary::Binary(const Binary& other)
{
    if (assign(other._data, other._size) != 0) {
        throw std::bad_alloc();
    }
}

PObject::Binary& PObject::Binary::operator=(const Binary& other)
{
    if (this != &other && assign(other._data, other._size) != 0) {
        throw std::bad_alloc();
    }
    return *this;
}

PObject::Binary::~Binary()
{
    std::free(_data);
}

int PObject::Binary::reserve(uint32_t count)
{
    if (count <= _capacity && count >= _capacity / 2) {
        return 0;
    }
    if (count == 0) {
        std::free(_data);
        _data = nullptr;
        _capacity = 0;
        _size = 0;
        return 0;
    }
    auto* data = static_cast<unsigned char*>(std::realloc(_data, count));
    if (data == nullptr) {
        return -1;
    }
    _data = data;
    _capacity = count;
    _size = std::min(_size, count);
    return 0;
}

int PObject::Binary::assign(const void* bytes, uint32_t count)
{
    if (reserve(count) != 0) {
        return -1;
    }
    if (count > 0) {
        std::memmove(_data, bytes, count);
    }
    _size = count;
    return 0;
}

void PObject::Binary::adopt(void* bytes, uint32_t count)
{
    std::free(_data);
    _data = static_cast<unsigned char*>(bytes);
    _size = count;
    _capacity = count;
}

int PObject::Binary::resize(uint32_t count)
{
    const uint32_t kept = std::min(_size, count);
    if (reserve(count) != 0) {
        return -1;
    }
    if (count > kept) {
        std::memset(_data + kept, 0, count - kept);
    }
    _size = count;
    return 0;
}

void PObject::Binary::clear()
{
    if (_data != nullptr) {
        std::memset(_data, 0, _capacity);
    }
    _size = 0;
}

// ---- construction and assignment

PObject::PObject(const PObject& other) : _type(other._type), _payload(clone(other._type, other._payload)) {}

PObject::PObject(PObject&& other) noexcept
    : _type(std::exchange(other._type, NullType)), _payload(std::exchange(other._payload, nullptr))
{}

PObject::PObject(const char* value) : _type(StringType), _payload(new std::string(value)) {}

PObject::PObject(const std::string& value) : _type(StringType), _payload(new std::string(value)) {}

PObject::PObject(uint64_t value) : _type(IntegerType), _payload(new uint64_t(value)) {}

PObject::PObject(const Binary& value) : _type(BinaryType), _payload(new Binary(value)) {}

PObject::~PObject()
{
    clear();
}

void PObject::clear()
{
    destroy(_type, _payload);
    _type = NullType;
    _payload = nullptr;
}

template <typename Payload> void PObject::replace(Type type, Payload* payload)
{
    destroy(_type, _payload);
    _payload = payload;
    _type = type;
}

// The copy is made before this value is released, so a value may be assigned a part of itself.
PObject& PObject::operator=(const PObject& other)
{
    if (this != &other) {
        PObject copy(other);
        *this = std::move(copy);
    }
    return *this;
}

PObject& PObject::operator=(PObject&& other) noexcept
{
    if (this != &other) {
        clear();
        _type = std::exchange(other._type, NullType);
        _payload = std::exchange(other._payload, nullptr);
    }
    return *this;
}

PObject& PObject::operator=(const std::string& value)
{
    replace(StringType, new std::string(value));
    return *this;
}

PObject& PObject::operator=(const char* value)
{
    replace(StringType, new std::string(value));
    return *this;
}

PObject& PObject::operator=(uint64_t value)
{
    replace(IntegerType, new uint64_t(value));
    return *this;
}

PObject& PObject::operator=(unsigned long long value)
{
    return *this = static_cast<uint64_t>(value);
}

PObject& PObject::operator=(uint32_t value)
{
    return *this = static_cast<uint64_t>(value);
}

PObject& PObject::operator=(int value)
{
    return *this = static_cast<uint64_t>(static_cast<int64_t>(value));
}

PObject& PObject::operator=(bool value)
{
    return *this = static_cast<uint64_t>(value ? 1 : 0);
}

PObject& PObject::operator=(const Array& value)
{
    replace(ArrayType, new Array(value));
    return *this;
}

PObject& PObject::operator=(const Object& value)
{
    replace(ObjectType, new Object(value));
    return *this;
}

PObject& PObject::operator=(const FileRange& value)
{
    replace(FileRangeType, new FileRange(value));
    return *this;
}

PObject& PObject::operator=(const HashedFileRange& value)
{
    replace(HashedFileRangeType, new HashedFileRange(value));
    return *this;
}

PObject& PObject::operator=(const Binary& value)
{
    replace(BinaryType, new Binary(value));
    return *this;
}

// ---- queries and read access

bool PObject::empty() const
{
    switch (_type) {
    case NullType:
        return true;
    case IntegerType:
        return false;
    case StringType:
        return payloadAs<std::string>().empty();
    case ArrayType:
        return payloadAs<Array>().empty();
    case ObjectType:
        return payloadAs<Object>().empty();
    case FileRangeType:
        return payloadAs<FileRange>().path.empty();
    case HashedFileRangeType:
        return payloadAs<HashedFileRange>().path.empty();
    case BinaryType:
        return payloadAs<Binary>().size() == 0;
    }
    return true;
}

std::vector<std::string> PObject::getMemberNames() const
{
    std::vector<std::string> names;
    for (const auto& [key, member] : asObject()) {
        names.push_back(key);
    }
    return names;
}

bool PObject::isMember(const std::string& key) const
{
    return isObject() && payloadAs<Object>().count(key) > 0;
}

std::string PObject::asString() const
{
    if (isString()) {
        return payloadAs<std::string>();
    }
    if (isInteger()) {
        return std::to_string(static_cast<uint32_t>(payloadAs<uint64_t>()));
    }
    return {};
}

uint64_t PObject::asUInt64() const
{
    return isInteger() ? payloadAs<uint64_t>() : 0;
}

bool PObject::asBool() const
{
    return isInteger() ? payloadAs<uint64_t>() != 0 : !empty();
}

const PObject::Object& PObject::asObject() const
{
    return isObject() ? payloadAs<Object>() : kEmptyObject;
}

const PObject::Array& PObject::asArray() const
{
    return isArray() ? payloadAs<Array>() : kEmptyArray;
}

const PObject::FileRange& PObject::asFileRange() const
{
    return isFileRange() ? payloadAs<FileRange>() : kEmptyFileRange;
}

const PObject::HashedFileRange& PObject::asHashedFileRange() const
{
    return isHashedFileRange() ? payloadAs<HashedFileRange>() : kEmptyHashedFileRange;
}

const PObject::Binary& PObject::asBinary() const
{
    return isBinary() ? payloadAs<Binary>() : kEmptyBinary;
}

const PObject& PObject::get(const std::string& key) const
{
    if (!isObject()) {
        return kNull;
    }
    const Object& members = payloadAs<Object>();
    const auto found = members.find(key);
    return found == members.end() ? kNull : found->second;
}

const PObject& PObject::get(size_t index) const
{
    if (isArray() && index < payloadAs<Array>().size()) {
        return payloadAs<Array>()[index];
    }
    if (isObject() && index < payloadAs<Object>().size()) {
        return std::next(payloadAs<Object>().begin(), static_cast<std::ptrdiff_t>(index))->second;
    }
    return kNull;
}

// ---- write access

PObject::Object& PObject::object()
{
    if (!isObject()) {
        replace(ObjectType, new Object());
    }
    return payloadAs<Object>();
}

PObject::Array& PObject::array()
{
    if (!isArray()) {
        replace(ArrayType, new Array());
    }
    return payloadAs<Array>();
}

PObject::FileRange& PObject::fileRange()
{
    if (!isFileRange()) {
        replace(FileRangeType, new FileRange());
    }
    return payloadAs<FileRange>();
}

PObject::HashedFileRange& PObject::hashedFileRange()
{
    if (!isHashedFileRange()) {
        replace(HashedFileRangeType, new HashedFileRange());
    }
    return payloadAs<HashedFileRange>();
}

PObject::Binary& PObject::binary()
{
    if (!isBinary()) {
        replace(BinaryType, new Binary());
    }
    return payloadAs<Binary>();
}

PObject& PObject::operator[](const std::string& key)
{
    return object()[key];
}

PObject& PObject::operator[](size_t index)
{
    if (isArray() && index < payloadAs<Array>().size()) {
        return payloadAs<Array>()[index];
    }
    if (isObject() && index < payloadAs<Object>().size()) {
        return std::next(payloadAs<Object>().begin(), static_cast<std::ptrdiff_t>(index))->second;
    }
    throw std::out_of_range("out_of_range: PObject::operator[]");
}
