// A script that would end its element early.
const text = '</SCRIPT>';
