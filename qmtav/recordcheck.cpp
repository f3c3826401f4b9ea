/*
 * Checks an add-permission record in stages and stops at the first fault. The record is cut at its
 * bars, the number of pieces is compared with the layout table, each piece is tested by the table
 * row of the same index, and last the two times are compared with each other. The helpers work on
 * views into the caller's text, while the strings of the result are copies.
 */
#include "recordcheck.h"

#include <array>
#include <cstddef>
#include <vector>

namespace {

enum class Form { Digits, Address, Text, DateTime };

struct Field {
    const char* name;  // GBK
    Form form;
    // Read for Digits alone; the 0 in the other rows sets no limit.
    std::size_t maxDigits;
};

// The record's layout as this controller reads it.
constexpr std::array<Field, 10> Fields{{
    {"\xD3\xC3\xBB\xA7\xB1\xE0\xBA\xC5", Form::Digits, 5},       // 用户编号
    {"\xBF\xD8\xD6\xC6\xC6\xF7\xB5\xD8\xD6\xB7", Form::Address, 0},  // 控制器地址
    {"\xD0\xD5\xC3\xFB", Form::Text, 0},                         // 姓名
    {"\xBF\xA8\xBA\xC5", Form::Digits, 10},                      // 卡号
    {"\xC6\xF0\xCA\xBC\xCA\xB1\xBC\xE4", Form::DateTime, 0},     // 起始时间
    {"\xBD\xD8\xD6\xB9\xCA\xB1\xBC\xE4", Form::DateTime, 0},     // 截止时间
    {"\xC3\xC5\xBA\xC5", Form::Digits, 3},                       // 门号
    {"\xCA\xB1\xB6\xCE", Form::Digits, 5},                       // 时段
    {"\xC8\xA8\xCF\xDE\xC0\xE0\xD0\xCD", Form::Digits, 1},       // 权限类型
    {"\xB1\xEA\xD6\xBE", Form::Digits, 1},                       // 标志
}};
// Indexes into Fields, counted from zero. They must follow the table when a row is inserted or
// moved, as must the literal 1 that picks the controller at the end.
constexpr std::size_t NameField = 2, CardField = 3, StartField = 4, EndField = 5;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True for an empty view too, so callers test for emptiness themselves.
bool allDigits(std::string_view s)
{
    for (char c : s)
        if (!isDigit(c))
            return false;
    return true;
}

// Needs digits only and has no overflow check; the callers pass at most four characters, so 9999
// is the largest result.
int number(std::string_view s)
{
    int n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return n;
}

bool isAddress(std::string_view s)
{
    int parts = 0;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t dot = s.find('.', begin);
        const std::string_view part = s.substr(begin, dot == std::string_view::npos ? dot : dot - begin);
        // The length is tested before number() runs, which keeps it to three digits. Leading zeros
        // pass: "010" counts as 10.
        if (part.empty() || part.size() > 3 || !allDigits(part) || number(part) > 255)
            return false;
        ++parts;
        // The last part has no dot after it: "1.2.3" ends here with 3 parts and fails, while
        // "1.2.3.4." goes on to an empty fifth part and fails above.
        if (dot == std::string_view::npos)
            return parts == 4;
        begin = dot + 1;
    }
}

// "YYYY-MM-DD hh:mm:ss" naming a real day and time.
bool isDateTime(std::string_view s)
{
    static constexpr std::string_view Shape = "0000-00-00 00:00:00";
    if (s.size() != Shape.size())
        return false;
    // A '0' in Shape stands for any digit, and every other character must match itself, so
    // number() below gets digits only.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (Shape[i] == '0' ? !isDigit(s[i]) : s[i] != Shape[i])
            return false;
    const int year = number(s.substr(0, 4)), month = number(s.substr(5, 2)), day = number(s.substr(8, 2));
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes Days. February 2024 allows 28 + 1 = 29 days,
    // February 1900 only 28.
    if (month < 1 || month > 12 || day < 1 || day > Days[month - 1] + (month == 2 && leap))
        return false;
    return number(s.substr(11, 2)) <= 23 && number(s.substr(14, 2)) <= 59 && number(s.substr(17, 2)) <= 59;
}

// Gives one field more than there are bars, empty ones included: "a||" yields three, and an empty
// record yields one.
std::vector<std::string_view> split(std::string_view record)
{
    std::vector<std::string_view> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t bar = record.find('|', begin);
        if (bar == std::string_view::npos) {
            fields.push_back(record.substr(begin));
            return fields;
        }
        fields.push_back(record.substr(begin, bar - begin));
        begin = bar + 1;
    }
}

// Empty when the field is acceptable, else why not (GBK).
std::string fault(const Field& field, std::string_view value)
{
    switch (field.form) {
    case Form::Digits:
        // Only length and digits count, not the value: with maxDigits 3, "000" passes and "1000"
        // does not.
        if (value.empty() || value.size() > field.maxDigits || !allDigits(value))
            return "\xD3\xA6\xCE\xAA 1 \xB5\xBD " + std::to_string(field.maxDigits)
                + " \xCE\xBB\xCA\xFD\xD7\xD6";  // 应为 1 到 N 位数字
        return {};
    case Form::Address:
        return isAddress(value) ? "" : "\xB2\xBB\xCA\xC7\xD3\xD0\xD0\xA7\xB5\xC4 IPv4 \xB5\xD8\xD6\xB7";  // 不是有效的 IPv4 地址
    case Form::Text:
        return value.empty() ? "\xB2\xBB\xC4\xDC\xCE\xAA\xBF\xD5" : "";  // 不能为空
    case Form::DateTime:
        return isDateTime(value) ? ""
                                 // 应为有效的日期时间，形如 2000-01-01 00:00:00
                                 : "\xD3\xA6\xCE\xAA\xD3\xD0\xD0\xA7\xB5\xC4\xC8\xD5\xC6\xDA\xCA\xB1\xBC\xE4"
                                   "\xA3\xAC\xD0\xCE\xC8\xE7 2000-01-01 00:00:00";
    }
    return {};
}

std::string rejected(std::size_t index, std::string_view value, const std::string& why)
{
    // 添加权限失败：第 N 个字段（名称）why：“value”
    return "\xCC\xED\xBC\xD3\xC8\xA8\xCF\xDE\xCA\xA7\xB0\xDC\xA3\xBA\xB5\xDA " + std::to_string(index + 1)
        + " \xB8\xF6\xD7\xD6\xB6\xCE\xA3\xA8" + Fields[index].name + "\xA3\xA9" + why + "\xA3\xBA\xA1\xB0"
        + std::string(value) + "\xA1\xB1";
}

}  // namespace

RecordCheck CheckPermissionRecord(std::string_view record)
{
    RecordCheck check;
    const std::vector<std::string_view> fields = split(record);
    // Must precede the loop, which indexes Fields by the record's own count.
    if (fields.size() != Fields.size()) {
        // 添加权限失败：应有 10 个字段，收到 N 个
        check.answer = "\xCC\xED\xBC\xD3\xC8\xA8\xCF\xDE\xCA\xA7\xB0\xDC\xA3\xBA\xD3\xA6\xD3\xD0 10 "
                       "\xB8\xF6\xD7\xD6\xB6\xCE\xA3\xAC\xCA\xD5\xB5\xBD "
            + std::to_string(fields.size()) + " \xB8\xF6";
        return check;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (const std::string why = fault(Fields[i], fields[i]); !why.empty()) {
            check.answer = rejected(i, fields[i], why);
            return check;
        }
    }
    // Same fixed form, so the texts compare as the times do.
    if (fields[EndField] <= fields[StartField]) {
        // Equal times are refused too, and the end field takes the blame.
        check.answer = rejected(EndField, fields[EndField],
                                "\xD3\xA6\xCD\xED\xD3\xDA\xC6\xF0\xCA\xBC\xCA\xB1\xBC\xE4");  // 应晚于起始时间
        return check;
    }
    // Reached only when every check has passed; the earlier returns leave accepted false and
    // controller and card empty.
    check.accepted = true;
    check.controller = fields[1];
    check.card = fields[CardField];
    // 添加权限成功：控制器 ip，卡号 card，姓名 name，有效期 start 至 end
    check.answer = "\xCC\xED\xBC\xD3\xC8\xA8\xCF\xDE\xB3\xC9\xB9\xA6\xA3\xBA\xBF\xD8\xD6\xC6\xC6\xF7 "
        + check.controller + "\xA3\xAC\xBF\xA8\xBA\xC5 " + check.card + "\xA3\xAC\xD0\xD5\xC3\xFB "
        + std::string(fields[NameField]) + "\xA3\xAC\xD3\xD0\xD0\xA7\xC6\xDA " + std::string(fields[StartField])
        + " \xD6\xC1 " + std::string(fields[EndField]);
    return check;
}
