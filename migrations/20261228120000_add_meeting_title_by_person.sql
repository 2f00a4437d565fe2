-- 1 when the meeting's title is one a person typed or changed: a summary's heading then leaves it
-- alone. 0 for a title the program made (a recording's "Meeting, Dec 19 at 10:33", an imported
-- file's name), which the summary's heading replaces. Of the meetings stored so far only those
-- still named in the recorder's own way are taken as named by the program.
ALTER TABLE meetings ADD COLUMN title_by_person INTEGER NOT NULL DEFAULT 0;
UPDATE meetings SET title_by_person = 1
 WHERE title NOT GLOB 'Meeting, [A-Z][a-z][a-z] [0-9]* at [0-9]*:[0-9][0-9]';
