#pragma once
// A library of `meetings` meetings of 20 segments each, one in three with a summary, written with
// the program's own schema in place: the library the benches start or list from.
#include <string>

namespace vl::bench {

inline std::string library_fill_sql(int meetings) {
  const std::string n = std::to_string(meetings);
  return R"(
  WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < )" + n + R"()
  INSERT INTO meetings (id, title, created_at, updated_at)
  SELECT 'bench-' || i, 'Weekly meeting ' || i, strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 3600, 'unixepoch'),
         strftime('%Y-%m-%dT%H:%M:%S+00:00', 1700000000 + i * 3600, 'unixepoch') FROM n;
  WITH RECURSIVE s(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM s WHERE j + 1 < )" + n + R"( * 20)
  INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, duration, speaker)
  SELECT 'bench-seg-' || j, 'bench-' || (j / 20), 'We talk about item ' || j || ' of the plan and the budget',
         'bench', (j % 20) * 6.0, (j % 20) * 6.0 + 5.5, 5.5,
         CASE j % 3 WHEN 0 THEN 'Anna' WHEN 1 THEN 'Bob' ELSE 'Cleo' END FROM s;
  INSERT INTO summary_processes (meeting_id, status, created_at, updated_at, result)
  SELECT id, 'completed', created_at, created_at,
         json_object('markdown', '# ' || title || char(10) || char(10) || '## Summary' || char(10) || char(10) ||
                     'The team went through the plan and agreed on the budget. ' || replace(hex(zeroblob(750)), '0', 'word '))
  FROM meetings WHERE rowid % 3 = 0;)";
}

}  // namespace vl::bench
