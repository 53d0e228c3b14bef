// A unit label written as the character itself rather than an escape.
const unit = 'µs';
